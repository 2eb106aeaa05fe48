// Who sent a proxied request and which conversation it belongs to, inferred from the hints
// coding clients leave in their headers, user agent and body; nothing is registered. The kind
// labels profiler records; the session id keys the per-session activity counters, is stored
// with the request log row and names the profiler session of a captured turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/api_protocol.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace proxy {

// One of "claude-code", "codex", "opencode", "anthropic-compatible", "openai-compatible".
// `user_agent` is the cleaned user-agent header value, when there is one.
std::string_view infer_client_kind(const util::HeaderMap& headers,
                                   std::optional<std::string_view> user_agent, ApiProtocol client);

// A session id given as a string or as an object with a string "id"; trimmed, never empty.
std::optional<std::string> extract_string_or_object_id(const util::Json* value);

// The session the body names: metadata.session_id, metadata.conversation_id, session_id,
// conversation, container, in that order.
std::optional<std::string> extract_body_session_id(const util::Json& body);

// The first usable value among the session headers, `x-qora-session-id` first.
std::optional<std::string> extract_header_session_id(const util::HeaderMap& headers);

// The request's session: the body's, else the headers', else metadata.user_id, else user.
std::optional<std::string> extract_request_session_id(const util::Json& body,
                                                      const util::HeaderMap& headers);

// "session_" + the URL-safe unpadded base64 of the session id, stable for one conversation.
std::string profiler_session_id_for(std::string_view session_id);

}  // namespace proxy
