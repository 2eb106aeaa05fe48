// Error bodies sent to model clients, always in the client's dialect: the gateway's own
// failures, provider JSON errors carried across dialects, provider error pages that are not
// JSON, and errors a provider reported inside an event stream. Nothing here sends a reply;
// every body is a generic JSON value (object keys ascending).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/api_protocol.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace proxy {

// The gateway's own error in a dialect: Anthropic {"type":"error","error":{"type":"api_error",
// "message":m}}, OpenAI {"error":{"message":m,"type":"api_error","code":null,"param":null}}.
util::Json protocol_error_payload(ApiProtocol dialect, std::string_view message);

// A provider's JSON error body in the client's dialect: reshaped between Anthropic and the
// OpenAI family, copied unchanged otherwise.
util::Json convert_error_payload(const util::Json& body, ApiProtocol client, ApiProtocol provider);

// The provider's content type as shown in messages: the first content-type value when every
// byte is a tab or visible ASCII (an empty value stays empty), else "unknown".
std::string upstream_content_type_label(const util::HeaderMap& headers);

// The client's error body for a provider error whose body is not JSON: status, content type
// and the body's words (at most 500 characters) in one message.
util::Json non_json_upstream_error_payload(ApiProtocol client, uint16_t status,
                                           const util::HeaderMap& headers, std::string_view body);

// Records the "non_json_upstream_error_fallback" event for such a reply. Best effort: a
// storage failure is dropped, since accounting never changes a reply.
void record_non_json_upstream_error_fallback(const std::filesystem::path& db_path,
                                             std::string_view endpoint,
                                             std::string_view provider_id, ApiProtocol client,
                                             ApiProtocol provider, uint16_t status,
                                             const util::HeaderMap& headers,
                                             std::string_view decode_error,
                                             const util::Json& payload);

// An error found inside an event stream: the body in the provider's dialect and the status to
// send it with (429 for rate limits, else 502).
struct SseUpstreamError {
  util::Json body;
  uint16_t status = 502;
};

// The first error reported in an event-stream text, or nothing. Only events that can hold an
// error member are parsed, so a long healthy stream costs one scan.
std::optional<SseUpstreamError> extract_sse_upstream_error_payload(ApiProtocol provider,
                                                                   std::string_view text);

}  // namespace proxy
