// Tools and tool choice between the dialects.
#include "convert/tools.h"

#include "convert/common.h"
#include "util/text.h"

namespace convert {

namespace {

constexpr const char* kFallbackToolName = "tool";

// Trimmed, ASCII-lowercased tool-choice word.
std::string choice_word(std::string_view text) { return util::ascii_lower(util::trim(text)); }

// A `name` that is not a string counts as missing here, whereas the tool-call converters below
// copy a name of another kind unchanged.
util::Json tool_name_or_fallback(const util::Json& definition) {
  if (auto name = util::get_string(definition, "name")) return std::string(*name);
  return kFallbackToolName;
}

}  // namespace

std::optional<util::Json> anthropic_tool_to_openai(const util::Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  util::Json function = util::Json::object();
  // The key is always written, as null when the tool has no description. A missing schema becomes
  // an empty object in the same way, so the result has a fixed set of keys.
  function["description"] = member_or(tool, "description", nullptr);
  function["name"] = tool_name_or_fallback(tool);
  function["parameters"] = member_or(tool, "input_schema", util::Json::object());
  util::Json out = util::Json::object();
  out["function"] = std::move(function);
  out["type"] = "function";
  return out;
}

std::optional<util::Json> openai_tool_to_anthropic(const util::Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const util::Json* nested = util::member(tool, "function");
  // A `function` member of any kind holds the definition; a non-object one has no keys, so
  // every lookup below falls back.
  const util::Json& definition = nested ? *nested : tool;
  util::Json out = util::Json::object();
  out["description"] = member_or(definition, "description", nullptr);
  out["input_schema"] = member_or(definition, "parameters", util::Json::object());
  out["name"] = tool_name_or_fallback(definition);
  out["type"] = "tool";
  return out;
}

std::optional<util::Json> anthropic_tool_choice_to_openai(const util::Json* tool_choice) {
  if (tool_choice == nullptr) return std::nullopt;
  std::string word;
  // Both spellings are reduced to one word, so "auto" and {"type":"auto"} take the same path, as
  // does " AUTO " after trimming and lowercasing.
  if (tool_choice->is_string()) {
    word = choice_word(tool_choice->get_ref<const std::string&>());
  } else if (tool_choice->is_object()) {
    word = choice_word(util::get_string(*tool_choice, "type").value_or(""));
  } else {
    return std::nullopt;
  }
  if (word == "auto" || word == "none") return word;
  if (word == "any" || word == "required") return "required";
  // A bare "tool" string names no tool, so only the object form can be converted.
  if (word == "tool" && tool_choice->is_object()) {
    auto name = util::get_string(*tool_choice, "name");
    if (!name) return std::nullopt;
    // The trimmed name is the one sent on: " search " becomes "search", and a name of whitespace
    // alone gives no choice at all.
    std::string_view trimmed = util::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    util::Json out = util::Json::object();
    out["function"] = util::Json{{"name", trimmed}};
    out["type"] = "function";
    return out;
  }
  return std::nullopt;
}

std::optional<util::Json> openai_tool_choice_to_anthropic(const util::Json* tool_choice,
                                                          const util::Json* parallel_tool_calls,
                                                          bool has_tools) {
  // Only an explicit boolean false counts. An absent key, null or the string "false" leaves
  // parallel calls as they are.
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
      const util::Json* function = util::member(*tool_choice, "function");
      // The name is read from the nested `function` member. Without a string name there, `base`
      // stays empty and no choice is returned.
      if (word == "function" && function != nullptr) {
        if (auto name = util::get_string(*function, "name")) {
          base = util::Json::object();
          (*base)["name"] = *name;
          (*base)["type"] = "tool";
        }
      }
    }
  } else if (disable_parallel && has_tools) {
    // The flag needs a choice object to sit in, so one is made when the request gave none. With
    // tools present and `parallel_tool_calls` false, the result is
    // {"type":"auto","disable_parallel_tool_use":true}. Without tools nothing is made up.
    base = util::Json{{"type", "auto"}};
  }
  if (base && disable_parallel) (*base)["disable_parallel_tool_use"] = true;
  return base;
}

util::Json parse_tool_input_object(std::string_view arguments) {
  std::string_view trimmed = util::trim(arguments);
  if (trimmed.empty()) return util::Json::object();
  auto parsed = util::parse_json(trimmed);
  // Valid JSON is not enough, because a tool input has to be an object: "[1,2]" parses but is
  // still wrapped as {"_raw":"[1,2]"}, just like text that does not parse.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  util::Json out = util::Json::object();
  out["_raw"] = arguments;
  return out;
}

std::string tool_use_arguments_text(const util::Json& block) {
  // A present `input` is written whatever its kind, so null gives the text "null" and only a
  // missing one gives "{}".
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
  // Arguments that are missing or not a string end as an empty object; an object given directly in
  // `arguments` is not read.
  auto arguments = function ? util::get_string(*function, "arguments") : std::nullopt;
  block["input"] = arguments ? parse_tool_input_object(*arguments) : util::Json::object();
  block["name"] = function ? member_or(*function, "name", kFallbackToolName)
                           : util::Json(kFallbackToolName);
  block["type"] = "tool_use";
  return block;
}

void put_openai_tools_from_anthropic(const util::Json& anthropic_request, util::Json& out) {
  const util::Json* tool_choice = util::member(anthropic_request, "tool_choice");
  if (auto choice = anthropic_tool_choice_to_openai(tool_choice)) {
    out["tool_choice"] = std::move(*choice);
  }
  if (tool_choice != nullptr) {
    // Handled apart from the choice itself, so the flag is carried over even when the choice
    // cannot be converted. A `disable_parallel_tool_use` of true gives `parallel_tool_calls`
    // false; without the flag the key is not written.
    if (auto disable = util::get_bool(*tool_choice, "disable_parallel_tool_use")) {
      out["parallel_tool_calls"] = !*disable;
    }
  }
  // Nothing comes back when no tool is usable, so `out` never receives an empty `tools` array from
  // here.
  if (auto tools = map_tools(util::member(anthropic_request, "tools"),
                             [](const util::Json& t) { return anthropic_tool_to_openai(t); })) {
    out["tools"] = std::move(*tools);
  }
}

void put_anthropic_tools_from_openai(const util::Json& openai_request, util::Json& out) {
  const util::Json* tools = util::member(openai_request, "tools");
  if (auto mapped =
          map_tools(tools, [](const util::Json& t) { return openai_tool_to_anthropic(t); })) {
    out["tools"] = std::move(*mapped);
  }
  // Judged on the request's own array, before unusable entries are dropped. It matters only when
  // the request has no `tool_choice`, where it decides whether an "auto" choice is created to
  // carry the parallel flag.
  const bool has_tools = tools != nullptr && tools->is_array() && !tools->empty();
  if (auto choice = openai_tool_choice_to_anthropic(util::member(openai_request, "tool_choice"),
                                                    util::member(openai_request, "parallel_tool_calls"),
                                                    has_tools)) {
    out["tool_choice"] = std::move(*choice);
  }
}

}  // namespace convert
