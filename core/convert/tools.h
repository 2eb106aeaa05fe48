// Tool definitions, tool choice and tool-call arguments between the Anthropic form and the
// OpenAI function form, shared by every dialect pair. Pure functions; a value that cannot be
// used gives a fallback or nothing (which the caller leaves out), never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace convert {

// How an OpenAI dialect writes a function tool and a tool choice naming one: Chat Completions
// nests the definition under `function` ({"type":"function","function":{"name",...}}),
// Responses writes it flat ({"type":"function","name",...}) and refuses the nested form.
enum class OpenAiToolForm { nested, flat };

// The OpenAI function tool for one Anthropic tool definition: `name`, `description` and
// `parameters` (its `input_schema`) nested under `function` or flat beside `type` "function";
// nothing when it is not an object. A definition without a description (or with a null one)
// gives none: providers refuse a null description.
std::optional<util::Json> anthropic_tool_to_openai(const util::Json& tool,
                                                   OpenAiToolForm form = OpenAiToolForm::nested);

// {"name","description","input_schema"} for one OpenAI tool, with no `type` (a Messages
// provider reads a missing type as a tool of its own and refuses "tool"). A function tool in
// the nested or flat form (or with no `type`) keeps its `parameters` when they are an object
// schema; a `custom` tool, whose input is free text, takes the schema of one string member
// `input`. Any other type (web search, file search, shells, MCP, namespaces, ...) has no
// Anthropic form: nothing, as for a value that is not an object. `input_schema` is always an
// object schema ({"type":"object","properties":{}} when there is none to keep). A null or
// missing description is left out: a Messages provider refuses null.
std::optional<util::Json> openai_tool_to_anthropic(const util::Json& tool);

// The OpenAI `tool_choice` for the request's Anthropic one (nullptr when the key is absent):
// "auto", "none", "required", or the object naming one function in the given form; nothing
// when unusable.
std::optional<util::Json> anthropic_tool_choice_to_openai(
    const util::Json* tool_choice, OpenAiToolForm form = OpenAiToolForm::nested);

// The Anthropic `tool_choice` object for the request's OpenAI `tool_choice` and
// `parallel_tool_calls` (nullptr when absent); `has_tools` says whether the request's `tools`
// is a non-empty array. `parallel_tool_calls` false becomes `disable_parallel_tool_use` true.
// A choice naming one tool is read in the given form; the flat form also names a `custom` tool.
std::optional<util::Json> openai_tool_choice_to_anthropic(
    const util::Json* tool_choice, const util::Json* parallel_tool_calls, bool has_tools,
    OpenAiToolForm form = OpenAiToolForm::nested);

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
// `disable_parallel_tool_use` in an object choice) and the usable `tools`, in `form`.
void put_openai_tools_from_anthropic(const util::Json& anthropic_request, OpenAiToolForm form,
                                     util::Json& out);
// From an OpenAI request whose tools and choice are written in `form`: the tools the Anthropic
// dialect can express, and `tool_choice` from the request's `tool_choice`,
// `parallel_tool_calls` and whether its `tools` is a non-empty array; a choice only when some
// tool was written, since a Messages provider refuses a tool choice without tools.
void put_anthropic_tools_from_openai(const util::Json& openai_request, OpenAiToolForm form,
                                     util::Json& out);

}  // namespace convert
