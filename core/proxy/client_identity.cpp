// Client kind and session id from request hints. Pure functions: missing headers, bodies that
// are not objects and mistyped or blank members just move on to the next source.
#include "core/proxy/client_identity.h"

#include <algorithm>
#include <array>

#include "core/util/base64.h"
#include "core/util/text.h"

namespace proxy {

namespace {

// Order matters: the first header with a usable value names the session.
constexpr std::array<std::string_view, 9> kSessionHeaders = {
    "x-qora-session-id",       "x-session-id",        "x-conversation-id",
    "x-app-session-id",        "x-client-session-id", "x-claude-session-id",
    "x-claude-code-session-id", "x-codex-session-id", "x-opencode-session-id",
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A string member trimmed of white space, absent when missing, mistyped or blank.
std::optional<std::string> trimmed_string(const util::Json* value) {
  if (value == nullptr) return std::nullopt;
  auto text = util::as_string(*value);
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

const util::Json* nested_member(const util::Json& body, std::string_view outer,
                                std::string_view inner) {
  const util::Json* object = util::member(body, outer);
  return object ? util::member(*object, inner) : nullptr;
}

// Whether a header name could be one of kSessionHeaders: each starts with "x-" and is at
// least as long as "x-session-id". Most requests carry none, and this one pass spares them a
// search of every header for each of the names.
constexpr bool may_name_session(std::string_view name) {
  return name.size() >= 12 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}
static_assert(std::all_of(kSessionHeaders.begin(), kSessionHeaders.end(), may_name_session),
              "every session header must pass the quick check");

}  // namespace

std::string_view infer_client_kind(const util::HeaderMap& headers,
                                   std::optional<std::string_view> user_agent,
                                   ApiProtocol client) {
  const std::string app = util::ascii_lower(util::header_value(headers, "x-app").value_or(""));
  const std::string agent = util::ascii_lower(user_agent.value_or(""));
  if (app == "claude-code" || contains(agent, "claude-cli") || contains(agent, "claude code")) {
    return "claude-code";
  }
  // The session headers of these two clients count by their mere presence, whatever the value.
  if (headers.contains("x-codex-session-id") || contains(agent, "codex")) return "codex";
  if (headers.contains("x-opencode-session-id") || contains(agent, "opencode")) return "opencode";
  return client == ApiProtocol::Anthropic ? "anthropic-compatible" : "openai-compatible";
}

std::optional<std::string> extract_string_or_object_id(const util::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return trimmed_string(value);
  if (value->is_object()) return trimmed_string(util::member(*value, "id"));
  return std::nullopt;
}

std::optional<std::string> extract_body_session_id(const util::Json& body) {
  if (auto id = trimmed_string(nested_member(body, "metadata", "session_id"))) return id;
  if (auto id = trimmed_string(nested_member(body, "metadata", "conversation_id"))) return id;
  if (auto id = trimmed_string(util::member(body, "session_id"))) return id;
  if (auto id = extract_string_or_object_id(util::member(body, "conversation"))) return id;
  return extract_string_or_object_id(util::member(body, "container"));
}

std::optional<std::string> extract_header_session_id(const util::HeaderMap& headers) {
  if (std::none_of(headers.begin(), headers.end(), [](const auto& entry) { return may_name_session(entry.first); })) {
    return std::nullopt;
  }
  for (std::string_view name : kSessionHeaders) {
    if (auto value = util::header_value(headers, name)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string> extract_request_session_id(const util::Json& body,
                                                      const util::HeaderMap& headers) {
  if (auto id = extract_body_session_id(body)) return id;
  if (auto id = extract_header_session_id(headers)) return id;
  if (auto id = trimmed_string(nested_member(body, "metadata", "user_id"))) return id;
  return trimmed_string(util::member(body, "user"));
}

std::string profiler_session_id_for(std::string_view session_id) {
  return "session_" + util::base64url_encode_nopad(session_id);
}

}  // namespace proxy
