// Upstream error replies. The event-stream search runs before every buffered replay of a
// streamed answer, so a healthy stream must stay cheap: each event's data is first scanned for
// a top-level member that could carry an error, and only such events are parsed (through the
// depth-capped reader, so a hostile provider cannot exhaust the stack).
#include "core/proxy/upstream_errors.h"

#include <initializer_list>

#include <fmt/format.h>

#include "core/convert/common.h"
#include "core/convert/errors.h"
#include "core/events/gateway_events.h"
#include "core/stream/sse.h"
#include "core/util/text.h"

namespace proxy {

namespace {

using util::Json;

constexpr std::string_view kApiErrorType = "api_error";
// Longest text of a non-JSON provider body quoted in a message, in Unicode scalar values.
constexpr size_t kMaxQuotedChars = 500;

bool is_openai_family(ApiProtocol dialect) { return dialect != ApiProtocol::Anthropic; }

// The code point starting at `at` of valid UTF-8 text; moves `at` past it.
char32_t next_code_point(std::string_view text, size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  }
  for (size_t i = 1; i < length && at + i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += length;
  return cp;
}

// The body's words joined by single spaces, cut at kMaxQuotedChars scalar values.
std::string quoted_body_text(std::string_view body) {
  const std::string text = util::utf8_lossy(body);
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  size_t at = 0;
  while (at < text.size() && chars < kMaxQuotedChars) {
    const size_t start = at;
    const char32_t cp = next_code_point(text, at);
    if (util::is_unicode_whitespace(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++chars == kMaxQuotedChars) break;
    }
    out.append(text, start, at - start);
    ++chars;
  }
  return out;
}

// The first present member among `keys` of `object` (when given).
const Json* first_present(const Json* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return nullptr;
  for (std::string_view key : keys) {
    if (const Json* value = util::member(*object, key)) return value;
  }
  return nullptr;
}

// An error code as text: a string, or an integer within the signed 64-bit range.
std::optional<std::string> code_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (auto text = util::as_string(*value)) return std::string(*text);
  if (value->is_number_integer()) {
    if (auto number = util::as_i64(*value)) return std::to_string(*number);
  }
  return std::nullopt;
}

bool is_rate_limited(const std::optional<std::string>& code, std::string_view message) {
  if (code) {
    if (*code == "429") return true;
    if (code->size() >= 4 && code->ends_with(".429")) return true;
  }
  return util::ascii_lower(message).find("rate limit") != std::string::npos;
}

// The error an event's value reports, or nothing when it carries no usable message.
std::optional<SseUpstreamError> error_from_event(ApiProtocol provider, const Json& value) {
  const Json* error = util::member(value, "error");
  std::optional<std::string_view> message;
  if (error != nullptr) message = util::get_string(*error, "message");
  if (!message && error != nullptr) message = util::get_string(*error, "error_msg");
  if (!message) message = util::get_string(value, "message");
  if (!message) message = util::get_string(value, "error_msg");
  if (!message && error != nullptr) message = util::as_string(*error);
  if (!message) return std::nullopt;
  const std::string_view trimmed = util::trim(*message);
  if (trimmed.empty()) return std::nullopt;

  std::optional<std::string_view> type;
  if (error != nullptr) type = util::get_string(*error, "type");
  if (!type) type = util::get_string(value, "type");
  const std::string type_text(type.value_or(kApiErrorType));

  const Json* code_source = first_present(error, {"code", "error_code"});
  if (code_source == nullptr) code_source = first_present(&value, {"code", "error_code"});
  std::optional<std::string> code = code_text(code_source);

  SseUpstreamError found;
  found.status = is_rate_limited(code, trimmed) ? 429 : 502;
  Json inner = Json::object();
  inner["message"] = std::string(trimmed);
  inner["type"] = type_text;
  if (is_openai_family(provider)) {
    inner["code"] = code ? Json(std::move(*code)) : Json(nullptr);
    inner["param"] = nullptr;
    found.body = Json::object();
    found.body["error"] = std::move(inner);
  } else {
    found.body = Json::object();
    found.body["error"] = std::move(inner);
    found.body["type"] = "error";
  }
  return found;
}

}  // namespace

Json protocol_error_payload(ApiProtocol dialect, std::string_view message) {
  Json inner = Json::object();
  inner["message"] = std::string(message);
  inner["type"] = std::string(kApiErrorType);
  Json out = Json::object();
  if (is_openai_family(dialect)) {
    inner["code"] = nullptr;
    inner["param"] = nullptr;
  } else {
    out["type"] = "error";
  }
  out["error"] = std::move(inner);
  return out;
}

Json convert_error_payload(const Json& body, ApiProtocol client, ApiProtocol provider) {
  if (is_openai_family(client) && provider == ApiProtocol::Anthropic) {
    return convert::anthropic_error_to_openai(body);
  }
  if (client == ApiProtocol::Anthropic && is_openai_family(provider)) {
    return convert::openai_error_to_anthropic(body);
  }
  return body;
}

std::string upstream_content_type_label(const util::HeaderMap& headers) {
  const std::string* value = headers.first("content-type");
  if (value == nullptr) return "unknown";
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return "unknown";
  }
  return *value;
}

Json non_json_upstream_error_payload(ApiProtocol client, uint16_t status,
                                     const util::HeaderMap& headers, std::string_view body) {
  const std::string content_type = upstream_content_type_label(headers);
  const std::string text = quoted_body_text(body);
  std::string message =
      text.empty()
          ? fmt::format("upstream returned non-JSON error (status {}, content-type {}): empty body",
                        status, content_type)
          : fmt::format("upstream returned non-JSON error (status {}, content-type {}): {}", status,
                        content_type, text);
  return protocol_error_payload(client, message);
}

void record_non_json_upstream_error_fallback(const std::filesystem::path& db_path,
                                             std::string_view endpoint,
                                             std::string_view provider_id, ApiProtocol client,
                                             ApiProtocol provider, uint16_t status,
                                             const util::HeaderMap& headers,
                                             std::string_view decode_error,
                                             const Json& payload) {
  std::optional<std::string> message;
  if (const Json* error = util::member(payload, "error")) {
    if (auto text = util::get_string(*error, "message")) message = std::string(*text);
  }
  Json details = Json::object();
  details["provider"] = std::string(provider_id);
  details["status"] = status;
  details["contentType"] = upstream_content_type_label(headers);
  details["decodeError"] = std::string(decode_error);
  details["requestProtocol"] = std::string(api_protocol_name(client));
  details["targetProtocol"] = std::string(api_protocol_name(provider));
  // Accounting never changes a reply: a failed write is logged and the reply goes on.
  events::record_best_effort(
      db_path, events::non_json_upstream_error_fallback(endpoint, std::move(message), std::move(details)));
}

std::optional<SseUpstreamError> extract_sse_upstream_error_payload(ApiProtocol provider,
                                                                   std::string_view text) {
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized = convert::replace_all(text, "\r\n", "\n");
    text = normalized;
  }
  std::string scratch;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t cut = text.find("\n\n", pos);
    const std::string_view block =
        cut == std::string_view::npos ? text.substr(pos) : text.substr(pos, cut - pos);
    const std::string_view data = stream::sse_data_payload(block, scratch);
    // Only the members an error can be read from make an event worth parsing.
    if (!data.empty() && data != "[DONE]" &&
        stream::may_name_member(data, {"error", "message", "error_msg"}, stream::padded_within(data, text))) {
      if (auto value = util::parse_json(data)) {
        if (auto found = error_from_event(provider, *value)) return found;
      }
    }
    if (cut == std::string_view::npos) break;
    pos = cut + 2;
  }
  return std::nullopt;
}

}  // namespace proxy
