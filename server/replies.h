// Every error reply the server builds itself, and the bodies of those the model road sends
// through its own writers: the admin API's and login routes' {"error": message}, the model
// routes' refusals ({"error": {"code", "message"}} and the client's dialect), and the
// plain-text refusals of the UI, the custom route dispatch and the admin body readers.
// Handlers call these instead of shaping error JSON or texts by hand, so each text exists once.
// The refusals of the HTTP platform itself (bad URLs, query strings, body limits) stay in http/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/admin/config_changes.h"
#include "core/api_keys/resolve.h"
#include "core/protocol/api_protocol.h"
#include "core/stream/stream_error.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "http/message.h"

namespace replies {

// ---- the admin API and the login routes ----

// {"error": message} with the given status.
http::Response error(unsigned status, std::string message);
// A refused change: its own status and message, as error().
http::Response refused(const admin::Refusal& refusal);

// ---- plain-text refusals ----

http::Response not_found();                  // 404 "not found"
http::Response method_not_allowed();         // 405 "method not allowed"
http::Response invalid_path();               // 400 "invalid path"
http::Response web_ui_missing();             // 404 "web ui dist not found"
http::Response internal_error();             // 500 "internal server error"
http::Response client_left(std::string_view text);  // 499 with the reason; nobody reads it
http::Response bad_gateway(std::string_view text);  // 502 with the reason

// The admin body readers: 415 without a JSON content type, 400 for a body that could not
// be read or is not JSON.
http::Response json_content_type_required();
http::Response unreadable_admin_body(const util::Error& error);
http::Response malformed_json(std::string_view detail);

// ---- the model routes ----

// The key check's refusal: {"error":{"code","message"}}, 403 for a forbidden endpoint, 401
// otherwise. Not counted as egress.
http::Response key_refusal(const api_keys::ApiKeyAuthError& error);
// A request body that could not be read, or is not JSON: 400 {"error": "..."}.
http::Response unreadable_request_body(const util::Error& error);
http::Response invalid_json_body(const util::Error& error);
// A request body whose JSON would cost too much to hold for its size (util::json_tree_budget):
// 400 in the client's dialect, an invalid request.
http::Response costly_json_body(ApiProtocol dialect);
// 429 for a key at its concurrency limit.
http::Response concurrency_refusal(std::int64_t limit);
// A model call from a page of another site: 403 in the client's dialect.
http::Response cross_site_refusal(ApiProtocol dialect);

// Bodies of the road's own JSON replies, which it sends through its byte-counting writer.
// {"error":{"code","message"}}
util::Json coded_error_body(std::string_view code, std::string_view message);
// {"error":{"message"}}: a request no route could take.
util::Json routing_error_body(std::string_view message);
// {"error":{"message","provider"}}: the provider could not be reached.
util::Json provider_failure_body(std::string_view message, std::string_view provider_id);
// The gateway's own error in the client's dialect.
util::Json dialect_error_body(ApiProtocol dialect, std::string_view message);
// A provider's stream error as a whole body in the client's dialect: its message and type,
// and for the OpenAI dialects its code.
util::Json stream_error_body(ApiProtocol dialect, const stream::StreamError& error);
// Sent when a reply's JSON could not be serialised.
inline constexpr std::string_view kSerializationFailedBody = R"({"error":"serialization failed"})";

}  // namespace replies
