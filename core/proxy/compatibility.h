// Compatibility modes for OpenAI-dialect providers that refuse members they do not support
// (metadata, tool choice, tool-call history, tools): the body rewrite of each mode, the
// downgrades behind them, the retry candidates after a refusal, and the key under which a
// mode that worked is remembered. Every rewrite works on generic JSON and never fails: a value
// of an unexpected shape is left as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/util/json.h"

namespace proxy {

// The converted body rewritten for `mode`; the input is not changed.
util::Json apply_openai_compatibility_mode(const util::Json& body, ApiProtocol target,
                                           OpenAiCompatibilityMode mode);

// True when an OpenAI-dialect body asks for reasoning tokens (always false for Anthropic).
bool openai_request_uses_reasoning_tokens(const util::Json& body, ApiProtocol target);

// True when the upstream dialect is an OpenAI one and the body's `tools` is a non-empty array.
bool openai_request_carries_tools(const util::Json& body, ApiProtocol target);

// "{provider}:{dialect}:{model}:{tools|no-tools}:{reasoning|no-reasoning}"
std::string openai_compatibility_cache_key(std::string_view provider_id, ApiProtocol target,
                                           std::string_view model, bool tools, bool reasoning);

// The bodies to retry with after a refusal, mildest first: each candidate mode strictly above
// `current`, applied to the converted body; a body whose text equals the sent body or an
// earlier candidate is left out. At most two entries.
std::vector<std::pair<OpenAiCompatibilityMode, util::Json>> retry_bodies_for_openai_compatibility(
    const util::Json& converted, ApiProtocol target, OpenAiCompatibilityMode current,
    const util::Json& sent);

// Chat Completions body without tool choice, metadata and parallel tool calls, with
// `max_completion_tokens` turned into `max_tokens`, tool results turned into user messages and
// assistant tool calls summarised as text.
void downgrade_openai_chat_body_for_tool_history_compatibility(util::Json& body);

// Responses body without tools, tool choice, metadata and parallel tool calls, its input items
// summarised as plain messages.
void downgrade_openai_responses_body_for_custom_provider(util::Json& body);

// Rebuilds a Responses body's input items: function calls, their outputs and messages become
// plain messages with one text part; other items stay as they are.
void summarize_response_input_items_for_custom_provider(util::Json& body);

}  // namespace proxy
