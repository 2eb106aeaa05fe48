// Tool definitions, tool choice and tool-call arguments between the Anthropic form and the
// OpenAI function form, shared by every dialect pair. Pure functions; a value that cannot be
// used gives a fallback or nothing (which the caller leaves out), never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace convert {

// {"type":"function","function":{"name","description","parameters"}} for one Anthropic tool
// definition; nothing when it is not an object.
std::optional<util::Json> anthropic_tool_to_openai(const util::Json& tool);

// {"type":"tool","name","description","input_schema"} for one OpenAI function tool in the
// nested (`function` member) or flat form; nothing when it is not an object.
std::optional<util::Json> openai_tool_to_anthropic(const util::Json& tool);

// The OpenAI `tool_choice` for the request's Anthropic one (nullptr when the key is absent):
// "auto", "none", "required", or the object naming one function; nothing when unusable.
std::optional<util::Json> anthropic_tool_choice_to_openai(const util::Json* tool_choice);

// The Anthropic `tool_choice` object for the request's OpenAI `tool_choice` and
// `parallel_tool_calls` (nullptr when absent); `has_tools` says whether the request's `tools`
// is a non-empty array. `parallel_tool_calls` false becomes `disable_parallel_tool_use` true.
std::optional<util::Json> openai_tool_choice_to_anthropic(const util::Json* tool_choice,
                                                          const util::Json* parallel_tool_calls,
                                                          bool has_tools);

// The `input` object of a tool use from a tool call's argument text: the parsed object, an
// empty object for blank text, else {"_raw": text} with the text exactly as given.
util::Json parse_tool_input_object(std::string_view arguments);

// Compact JSON text of a tool-use block's `input`, "{}" when it has none or it cannot be
// written: the `arguments` text of the OpenAI tool call made from the block.
std::string tool_use_arguments_text(const util::Json& block);

// {"id","type":"function","function":{"name","arguments"}} for an Anthropic tool-use block:
// `id` and `name` copied whatever their kind (`id_fallback` and "tool" when absent), the
// arguments as tool_use_arguments_text gives them.
util::Json anthropic_tool_use_to_openai_tool_call(const util::Json& block,
                                                  std::string_view id_fallback);

// {"type":"tool_use","id","name","input"} for a Chat Completions tool call: `id` and the
// function's `name` copied whatever their kind (`id_fallback` and "tool" when absent), `input`
// parsed from a string `arguments`, else an empty object.
util::Json openai_tool_call_to_anthropic_tool_use(const util::Json& call,
                                                  std::string_view id_fallback);

// The tools of a request mapped one by one with `map`, unusable ones left out; nothing when
// `tools` is not an array or no element is usable.
template <typename Map>
std::optional<util::Json> map_tools(const util::Json* tools, Map&& map) {
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  util::Json out = util::Json::array();
  for (const auto& tool : *tools) {
    if (auto mapped = map(tool)) out.push_back(std::move(*mapped));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The tool members of a request body converted between the Anthropic form and an OpenAI form
// (Chat Completions or Responses), which both carry tools and tool choice alike.
// From an Anthropic request: `tool_choice`, `parallel_tool_calls` (the negation of a boolean
// `disable_parallel_tool_use` in an object choice) and the usable `tools` in the nested form.
void put_openai_tools_from_anthropic(const util::Json& anthropic_request, util::Json& out);
// From an OpenAI request: the usable `tools`, and `tool_choice` from the request's
// `tool_choice`, `parallel_tool_calls` and whether its `tools` is a non-empty array.
void put_anthropic_tools_from_openai(const util::Json& openai_request, util::Json& out);

}  // namespace convert
