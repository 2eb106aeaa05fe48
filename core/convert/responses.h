// The OpenAI Responses dialect against Anthropic Messages: request bodies both ways and complete
// (non-streamed) replies both ways. Pure functions of borrowed JSON values: any value in, an
// object out, never an error. Request converters write no `model`; the caller sets it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/convert/clock.h"
#include "core/util/json.h"

namespace convert {

// An Anthropic Messages request as a Responses request: the conversation flattened into
// `input` items (messages, reasoning with the thinking signature as `encrypted_content`,
// function calls, function call outputs) in block order, system messages inside it as
// developer messages in place, `system` as `instructions`, `thinking` as reasoning settings
// that ask for the reasoning back encrypted (`include`, `store` false unless the client set
// it), tools and a named tool choice in the flat Responses form. Thinking without a signature
// is left out.
util::Json anthropic_request_to_openai_response(const util::Json& request);

// A Responses request as an Anthropic Messages request a Messages provider takes: every
// `input` item becomes at most one message (a plain string `input` one user message), then
// neighbours of one role are joined (settle_anthropic_messages); system and developer items
// and `instructions` are gathered into `system`. Only signed reasoning (`encrypted_content`)
// and the calls of function and custom tools are kept; the output limit and thinking budget
// follow put_anthropic_output_limit.
util::Json openai_responses_request_to_anthropic(const util::Json& request);

// An Anthropic Messages reply as a Responses reply: its blocks as output items in block order
// (thinking as reasoning items carrying the signature as `encrypted_content`, each text block
// as one message, each tool use as a function call, or as a custom tool call when its
// name is in `custom_tools`); `created_at` is read from `clock`.
util::Json anthropic_response_to_openai_response(const util::Json& reply, std::string_view model,
                                                 const Clock& clock = system_clock(),
                                                 const std::vector<std::string>& custom_tools = {});

// The names of the `custom` (free-text) tools a Responses request offers, in request order.
std::vector<std::string> responses_custom_tool_names(const util::Json& request);

// The free text of a custom tool's call, from the input an Anthropic provider gave the tool
// use: the `input` text of an {input} object, the empty text for nothing, a text unchanged,
// any other value as compact JSON.
std::string custom_tool_input_text(const util::Json& input);

// A Responses reply as an Anthropic Messages reply: output items as blocks, reasoning as
// thinking blocks ahead of the answer (signed with the item's `encrypted_content`; reasoning
// placed after answer blocks is left out), a function call's tool use named by its call id, the
// stop reason from refusals, tool use, limits and `status`.
util::Json openai_responses_response_to_anthropic(const util::Json& reply, std::string_view model);

// The Responses function call for an Anthropic tool use block: `id` and `call_id` both the
// block's `id` (`fallback_id` when it has none), its `name` ("tool"), and its `input` as compact
// JSON `arguments` ("{}"). Requests and replies differ only in the fallback id.
util::Json responses_function_call(const util::Json& tool_use, std::string_view fallback_id);

}  // namespace convert
