// The server's own error replies and bodies, each text written once (see replies.h).
#include "server/replies.h"

#include <fmt/format.h>

#include <utility>

#include "core/proxy/upstream_errors.h"

namespace replies {

// The base of the JSON admin replies: the message is taken by value and moved into the body, so a
// caller can hand over a temporary without a copy.
http::Response error(unsigned status, std::string message) {
  return http::Response::json(status, util::Json{{"error", std::move(message)}});
}

// The refusal's status value is itself the HTTP code, so the cast is the whole mapping; a new
// status value must be a valid HTTP code too.
http::Response refused(const admin::Refusal& refusal) {
  return error(static_cast<unsigned>(refusal.status), refusal.message);
}

http::Response not_found() { return http::Response::text(404, "not found"); }
http::Response method_not_allowed() { return http::Response::text(405, "method not allowed"); }
http::Response invalid_path() { return http::Response::text(400, "invalid path"); }
http::Response web_ui_missing() { return http::Response::text(404, "web ui dist not found"); }
http::Response internal_error() { return http::Response::text(500, "internal server error"); }
// The text is copied into the reply, so the caller's view need only last for this call.
http::Response client_left(std::string_view text) { return http::Response::text(499, std::string(text)); }
http::Response bad_gateway(std::string_view text) { return http::Response::text(502, std::string(text)); }

http::Response json_content_type_required() {
  return http::Response::text(415, "Expected request with `Content-Type: application/json`");
}

http::Response unreadable_admin_body(const util::Error& error) {
  return http::Response::text(400, "Failed to buffer the request body: " + error.full_text());
}

http::Response malformed_json(std::string_view detail) {
  return http::Response::text(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

// Status and code both come from the error object, so a new kind of key error is mapped there and
// not here.
http::Response key_refusal(const api_keys::ApiKeyAuthError& error) {
  return http::Response::json(static_cast<unsigned>(error.http_status()),
                              coded_error_body(error.error_code(), error.message));
}

http::Response unreadable_request_body(const util::Error& error) {
  return http::Response::json(
      400, util::Json{{"error", fmt::format("failed to read request body: {}", error.full_text())}});
}

http::Response invalid_json_body(const util::Error& error) {
  return http::Response::json(400, util::Json{{"error", fmt::format("invalid JSON body: {}", error.full_text())}});
}

// The payload helper takes only a dialect and a message, so the type is overwritten afterwards,
// with the same value for every dialect.
http::Response costly_json_body(ApiProtocol dialect) {
  util::Json payload = proxy::protocol_error_payload(dialect, "request body holds too many JSON values for its size");
  payload["error"]["type"] = "invalid_request_error";
  return http::Response::json(400, payload);
}

// The limit is named in the message so that the key's user can see it: a limit of 5 gives "API key
// has reached its maximum concurrency limit of 5".
http::Response concurrency_refusal(std::int64_t limit) {
  return http::Response::json(
      429, coded_error_body("concurrency_limit_exceeded",
                            fmt::format("API key has reached its maximum concurrency limit of {}", limit)));
}

// Built like costly_json_body: the dialect's error shape first, then its type replaced.
http::Response cross_site_refusal(ApiProtocol dialect) {
  util::Json payload = proxy::protocol_error_payload(dialect, "Cross-origin request refused");
  payload["error"]["type"] = "permission_error";
  return http::Response::json(403, payload);
}

// Shared by key_refusal and concurrency_refusal, which keeps both in one shape. The views are
// copied, so the body outlives its arguments.
util::Json coded_error_body(std::string_view code, std::string_view message) {
  return util::Json{{"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
}

util::Json routing_error_body(std::string_view message) {
  return util::Json{{"error", {{"message", std::string(message)}}}};
}

// Unlike coded_error_body it carries no code; the provider's id tells the client which one failed.
util::Json provider_failure_body(std::string_view message, std::string_view provider_id) {
  return util::Json{{"error", {{"message", std::string(message)}, {"provider", std::string(provider_id)}}}};
}

// Keeps whatever error type the payload helper chose, where the other dialect bodies here replace
// it.
util::Json dialect_error_body(ApiProtocol dialect, std::string_view message) {
  return proxy::protocol_error_payload(dialect, message);
}

// Message and type are passed on as the stream error holds them, whatever type the helper had set.
util::Json stream_error_body(ApiProtocol dialect, const stream::StreamError& error) {
  util::Json body = proxy::protocol_error_payload(dialect, error.message);
  body["error"]["type"] = error.type;
  // Added for every dialect but Anthropic, so a dialect added later gets a code unless it is
  // excluded here.
  if (dialect != ApiProtocol::Anthropic) body["error"]["code"] = error.code;
  return body;
}

}  // namespace replies
