// Tools and tool choice between the dialects.
#include "core/convert/tools.h"

#include "core/convert/common.h"
#include "core/util/text.h"

namespace convert {

namespace {

// Translates tool definitions, tool choices and tool calls between Anthropic and OpenAI requests,
// building new JSON values and leaving the source request untouched. The two put_ functions at the
// end are the entry points for a whole request: they hand each tool to a per-tool converter
// through map_tools, convert the choice separately, and write only the members that gave a result.
// The call converters below work on single blocks and share the argument parsing and writing
// helpers, which the Responses conversion also calls directly. This fallback name stands in
// wherever a tool or call has no usable name.
constexpr const char* kFallbackToolName = "tool";

// Trimmed, ASCII-lowercased tool-choice word.
std::string choice_word(std::string_view text) { return util::ascii_lower(util::trim(text)); }

// A name that is not a string counts as missing here, whereas the call converters below copy a
// name of whatever kind.
util::Json tool_name_or_fallback(const util::Json& definition) {
  if (auto name = util::get_string(definition, "name")) return std::string(*name);
  return kFallbackToolName;
}

// The schema of a tool whose input is one free text: {"input": "..."}.
util::Json free_text_input_schema() {
  util::Json input = util::Json{{"type", "string"}};
  util::Json schema = util::Json::object();
  // The property name must stay "input": the Responses conversion wraps a custom call's text under
  // that same key, so calls in the history match this schema.
  schema["properties"] = util::Json{{"input", std::move(input)}};
  schema["required"] = util::Json::array({"input"});
  schema["type"] = "object";
  return schema;
}

// A Messages provider takes only an object schema as a tool's input: the client's parameters
// when they are one (a schema without `type` is given "object"), else an empty object schema.
util::Json object_input_schema(const util::Json* parameters) {
  if (parameters != nullptr && parameters->is_object()) {
    // Only a missing type is filled in. A schema of another type, such as {"type":"array"}, is
    // replaced whole by the empty object schema, not patched, because its other keywords would not
    // describe an object.
    const util::Json* type = util::member(*parameters, "type");
    if (type == nullptr) {
      util::Json schema = *parameters;
      schema["type"] = "object";
      return schema;
    }
    // The comparison is also false when the type is not a string, so a list such as
    // ["object","null"] ends at the empty schema too.
    if (util::as_string(*type) == "object") return *parameters;
  }
  return util::Json{{"properties", util::Json::object()}, {"type", "object"}};
}

}  // namespace

std::optional<util::Json> anthropic_tool_to_openai(const util::Json& tool, OpenAiToolForm form) {
  if (!tool.is_object()) return std::nullopt;
  util::Json function = util::Json::object();
  copy_if_set(tool, function, "description");
  function["name"] = tool_name_or_fallback(tool);
  function["parameters"] = member_or(tool, "input_schema", util::Json::object());
  // The flat form is the definition itself with the type added beside the name; the nested form
  // wraps the same definition one level down.
  if (form == OpenAiToolForm::flat) {
    function["type"] = "function";
    return function;
  }
  util::Json out = util::Json::object();
  out["function"] = std::move(function);
  out["type"] = "function";
  return out;
}

std::optional<util::Json> openai_tool_to_anthropic(const util::Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const util::Json* type_member = util::member(tool, "type");
  // A missing type reads as "function". A type that is present but not a string leaves this empty,
  // which equals neither name tested below, so the tool is dropped.
  const std::optional<std::string_view> type =
      type_member ? util::as_string(*type_member) : std::string_view("function");
  if (type == "custom") {
    // Chat nests a custom tool's definition under `custom`, Responses writes it flat.
    const util::Json* nested = util::member(tool, "custom");
    const util::Json& definition = nested ? *nested : tool;
    util::Json out = util::Json::object();
    copy_if_set(definition, out, "description");
    out["input_schema"] = free_text_input_schema();
    out["name"] = tool_name_or_fallback(definition);
    return out;
  }
  if (type != "function") return std::nullopt;
  const util::Json* nested = util::member(tool, "function");
  // A `function` member of any kind holds the definition; a non-object one has no keys, so
  // every lookup below falls back.
  const util::Json& definition = nested ? *nested : tool;
  util::Json out = util::Json::object();
  copy_if_set(definition, out, "description");
  out["input_schema"] = object_input_schema(util::member(definition, "parameters"));
  out["name"] = tool_name_or_fallback(definition);
  return out;
}

std::optional<util::Json> anthropic_tool_choice_to_openai(const util::Json* tool_choice,
                                                          OpenAiToolForm form) {
  if (tool_choice == nullptr) return std::nullopt;
  std::string word;
  if (tool_choice->is_string()) {
    word = choice_word(tool_choice->get_ref<const std::string&>());
  } else if (tool_choice->is_object()) {
    word = choice_word(util::get_string(*tool_choice, "type").value_or(""));
  } else {
    return std::nullopt;
  }
  // The word was trimmed and lowercased, so " Auto " comes out as "auto".
  if (word == "auto" || word == "none") return word;
  if (word == "any" || word == "required") return "required";
  // The object test matters: a bare string "tool" passes the word test but has no member that
  // could name the tool.
  if (word == "tool" && tool_choice->is_object()) {
    auto name = util::get_string(*tool_choice, "name");
    if (!name) return std::nullopt;
    std::string_view trimmed = util::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    util::Json out = util::Json::object();
    if (form == OpenAiToolForm::flat) {
      out["name"] = trimmed;
    } else {
      out["function"] = util::Json{{"name", trimmed}};
    }
    out["type"] = "function";
    return out;
  }
  return std::nullopt;
}

std::optional<util::Json> openai_tool_choice_to_anthropic(const util::Json* tool_choice,
                                                          const util::Json* parallel_tool_calls,
                                                          bool has_tools, OpenAiToolForm form) {
  // Only a JSON false counts; null, 0 or the text "false" leave parallel calls alone. The kind is
  // tested first because get<bool> throws on a value that is not a boolean.
  const bool disable_parallel = parallel_tool_calls != nullptr &&
                                parallel_tool_calls->is_boolean() &&
                                !parallel_tool_calls->get<bool>();
  std::optional<util::Json> base;
  if (tool_choice != nullptr) {
    if (tool_choice->is_string()) {
      std::string word = choice_word(tool_choice->get_ref<const std::string&>());
      if (word == "auto" || word == "none") {
        base = util::Json{{"type", word}};
      } else if (word == "required") {
        base = util::Json{{"type", "any"}};
      }
    } else if (tool_choice->is_object()) {
      std::string word = choice_word(util::get_string(*tool_choice, "type").value_or(""));
      std::optional<std::string_view> name;
      // The name sits beside the type in the flat form and under `function` in the nested one. A
      // choice written in the other form yields no name, so base stays empty and no choice is
      // returned.
      if (form == OpenAiToolForm::flat) {
        if (word == "function" || word == "custom") name = util::get_string(*tool_choice, "name");
      } else if (const util::Json* function = util::member(*tool_choice, "function");
                 word == "function" && function != nullptr) {
        name = util::get_string(*function, "name");
      }
      if (name) {
        base = util::Json::object();
        (*base)["name"] = *name;
        (*base)["type"] = "tool";
      }
    }
  } else if (disable_parallel && has_tools) {
    base = util::Json{{"type", "auto"}};
  }
  if (base && disable_parallel) (*base)["disable_parallel_tool_use"] = true;
  return base;
}

util::Json parse_tool_input_object(std::string_view arguments) {
  std::string_view trimmed = util::trim(arguments);
  if (trimmed.empty()) return util::Json::object();
  auto parsed = util::parse_json(trimmed);
  // Valid JSON is not enough, since a tool use's input has to be an object: "[1,2]" parses, yet
  // becomes {"_raw":"[1,2]"}, as does text cut off midway.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  util::Json out = util::Json::object();
  // Takes the untrimmed argument, so surrounding whitespace survives. Nothing here unwraps `_raw`
  // again: turned back into arguments, the wrapper object itself is written.
  out["_raw"] = arguments;
  return out;
}

std::string tool_use_arguments_text(const util::Json& block) {
  // Both the Chat Completions call below and the Responses function call take their arguments from
  // here, so one block gives the same text in either dialect.
  return compact_json_text_or(util::member(block, "input"), "{}");
}

util::Json anthropic_tool_use_to_openai_tool_call(const util::Json& block,
                                                  std::string_view id_fallback) {
  util::Json function = util::Json::object();
  function["arguments"] = tool_use_arguments_text(block);
  function["name"] = member_or(block, "name", kFallbackToolName);
  util::Json call = util::Json::object();
  call["function"] = std::move(function);
  call["id"] = member_or(block, "id", std::string(id_fallback));
  call["type"] = "function";
  return call;
}

util::Json openai_tool_call_to_anthropic_tool_use(const util::Json& call,
                                                  std::string_view id_fallback) {
  const util::Json* function = util::member(call, "function");
  util::Json block = util::Json::object();
  block["id"] = member_or(call, "id", std::string(id_fallback));
  // Arguments that are already an object rather than text are not read, and give an empty input. A
  // call without `function` becomes a tool use named "tool" with an empty input.
  auto arguments = function ? util::get_string(*function, "arguments") : std::nullopt;
  block["input"] = arguments ? parse_tool_input_object(*arguments) : util::Json::object();
  block["name"] = function ? member_or(*function, "name", kFallbackToolName)
                           : util::Json(kFallbackToolName);
  block["type"] = "tool_use";
  return block;
}

void put_openai_tools_from_anthropic(const util::Json& anthropic_request, OpenAiToolForm form,
                                     util::Json& out) {
  const util::Json* tool_choice = util::member(anthropic_request, "tool_choice");
  if (auto choice = anthropic_tool_choice_to_openai(tool_choice, form)) {
    out["tool_choice"] = std::move(*choice);
  }
  // Read apart from the choice conversion above, so the flag survives a choice that could not be
  // converted: an unknown type with disable_parallel_tool_use true still writes
  // parallel_tool_calls false.
  if (tool_choice != nullptr) {
    if (auto disable = util::get_bool(*tool_choice, "disable_parallel_tool_use")) {
      out["parallel_tool_calls"] = !*disable;
    }
  }
  if (auto tools = map_tools(util::member(anthropic_request, "tools"), [form](const util::Json& t) {
        return anthropic_tool_to_openai(t, form);
      })) {
    out["tools"] = std::move(*tools);
  }
}

void put_anthropic_tools_from_openai(const util::Json& openai_request, OpenAiToolForm form,
                                     util::Json& out) {
  const util::Json* tools = util::member(openai_request, "tools");
  // The form is not needed for definitions, because the converter looks for a nested one and
  // otherwise reads the tool itself; only the choice below depends on it.
  auto mapped = map_tools(tools, [](const util::Json& t) { return openai_tool_to_anthropic(t); });
  // Must come before the choice is written: a request holding only web search tools maps to
  // nothing, and its tool_choice is then dropped along with them. Past this point at least one
  // tool exists, which is why has_tools is simply true.
  if (!mapped) return;
  out["tools"] = std::move(*mapped);
  if (auto choice = openai_tool_choice_to_anthropic(util::member(openai_request, "tool_choice"),
                                                    util::member(openai_request, "parallel_tool_calls"),
                                                    /*has_tools=*/true, form)) {
    out["tool_choice"] = std::move(*choice);
  }
}

}  // namespace convert
