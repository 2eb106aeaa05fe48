// Compatibility-mode rewrites of converted OpenAI-dialect bodies. Message and item lists are
// rewritten element by element in place of the old list; every member access is guarded, so a
// list entry of an unexpected shape is kept as it is.
#include "core/proxy/compatibility.h"

#include <initializer_list>
#include <unordered_set>

#include <fmt/format.h>

#include "core/convert/common.h"
#include "core/util/text.h"

namespace proxy {

namespace {

using util::Json;

// Used when a call names no tool, so that a summary still reads as a sentence: a call with neither
// name nor arguments becomes "Requested tool tool" with "{}" on the next line.
constexpr std::string_view kDefaultToolName = "tool";
constexpr std::string_view kDefaultArguments = "{}";
constexpr std::string_view kPieceSeparator = "\n\n";

// The object check must come first, because get_ref to the object type throws on any other kind of
// value. Absent keys are skipped, so callers can list members that may not be there.
void remove_members(Json& body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object()) return;
  auto& object = body.get_ref<Json::object_t&>();
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end()) object.erase(it);
  }
}

// A member as text: a string as it is, null or absent as nothing, any other value its compact
// JSON text.
std::string value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (auto text = util::as_string(*value)) return std::string(*text);
  return convert::compact_json_text(*value);
}

// Appends a non-empty piece, after a blank line when the text already holds something.
void append_piece(std::string& text, std::string_view piece) {
  // Returning before the separator is added keeps blank lines strictly between pieces: "a", "" and
  // "b" give "a", one blank line, "b".
  if (piece.empty()) return;
  if (!text.empty()) text.append(kPieceSeparator);
  text.append(piece);
}

// With empty arguments the result ends in a newline; callers that join summaries into a longer
// text trim it first.
std::string tool_summary(std::string_view name, std::string_view arguments) {
  return fmt::format("Requested tool {}\n{}", name, arguments);
}

bool is_non_empty_array(const Json* value) {
  // The array test cannot be dropped: empty() is also false for a number or a string, which would
  // then pass as a list.
  return value != nullptr && value->is_array() && !value->empty();
}

// A tool result as a user message: the tool's name, then its output.
Json tool_message_as_user_text(const Json& message) {
  // The message is built anew rather than edited, so only content and role survive and the link to
  // the tool call goes away. Name "ls" with output "a.txt" gives "ls", a blank line, "a.txt"; a
  // blank name leaves the output alone.
  std::string text;
  if (auto name = util::get_string(message, "name")) text = util::trim(*name);
  const std::string content = value_text(util::member(message, "content"));
  append_piece(text, util::trim(content));
  Json out = Json::object();
  out["content"] = std::move(text);
  out["role"] = "user";
  return out;
}

// An assistant turn with its tool calls summarised into its text.
void flatten_assistant_tool_calls(Json& message) {
  // Runs for an assistant turn without tool calls too: content that is a list of parts becomes its
  // JSON text, and null content becomes an empty string.
  std::string text = value_text(util::member(message, "content"));
  if (const Json* calls = util::get_array(message, "tool_calls")) {
    for (const auto& call : *calls) {
      const Json* function = util::member(call, "function");
      std::string_view name = kDefaultToolName;
      std::string_view arguments = kDefaultArguments;
      // A call without a function object keeps both defaults; with one, name and arguments fall
      // back separately.
      if (function != nullptr) {
        name = util::get_string(*function, "name").value_or(kDefaultToolName);
        arguments = util::get_string(*function, "arguments").value_or(kDefaultArguments);
      }
      const std::string summary = tool_summary(name, arguments);
      append_piece(text, util::trim(summary));
    }
  }
  // Must follow the loop, since the list being walked, and the name and arguments read from it,
  // live inside this message.
  remove_members(message, {"tool_calls", "reasoning_content"});
  message["content"] = std::move(text);
}

// {"type":"message","role":role,"content":[{"type":part_type,"text":text}]}
Json message_item(std::string role, std::string_view part_type, std::string text) {
  Json part = Json::object();
  part["text"] = std::move(text);
  part["type"] = std::string(part_type);
  Json item = Json::object();
  item["content"] = Json::array({std::move(part)});
  item["role"] = std::move(role);
  item["type"] = "message";
  return item;
}

// Arguments of a call as text: missing gives "{}", null an empty text.
std::string arguments_text(const Json* arguments) {
  if (arguments == nullptr) return std::string(kDefaultArguments);
  // An object is written out as compact JSON, so arguments sent as a value and arguments sent as a
  // string both end up as text.
  return value_text(arguments);
}

// The text piece one content part of a message item contributes (possibly empty).
std::string message_part_piece(const Json& part) {
  auto type = util::get_string(part, "type");
  if (!type) return {};
  if (*type == "text" || *type == "input_text" || *type == "output_text") {
    return std::string(util::trim(util::get_string(part, "text").value_or("")));
  }
  if (*type == "tool_use" || *type == "function_call") {
    const Json* arguments = util::member(part, "arguments");
    // "input" is read only when "arguments" is absent; a null "arguments" still counts as present
    // and gives an empty text.
    if (arguments == nullptr) arguments = util::member(part, "input");
    const std::string summary =
        tool_summary(util::get_string(part, "name").value_or(kDefaultToolName),
                     arguments_text(arguments));
    return std::string(util::trim(summary));
  }
  if (*type == "function_call_output") {
    const std::string output = value_text(util::member(part, "output"));
    return std::string(util::trim(output));
  }
  // Any other part type contributes nothing, so it disappears from the rebuilt message.
  return {};
}

// One Responses input item rebuilt as a plain message; false when it is kept as it is.
bool summarize_item(Json& item) {
  auto type = util::get_string(item, "type");
  if (!type) return false;
  if (*type == "function_call") {
    // The text is finished before item is overwritten, because name and arguments are read from
    // that same item.
    std::string text = tool_summary(util::get_string(item, "name").value_or(kDefaultToolName),
                                    arguments_text(util::member(item, "arguments")));
    item = message_item("assistant", "output_text", std::move(text));
    return true;
  }
  if (*type == "function_call_output") {
    // The call id takes the place the tool name has in the Chat version: "call_1" with output "ok"
    // gives "call_1", a blank line, "ok".
    std::string text(util::trim(util::get_string(item, "call_id").value_or("")));
    const std::string output = value_text(util::member(item, "output"));
    append_piece(text, util::trim(output));
    item = message_item("user", "input_text", std::move(text));
    return true;
  }
  if (*type == "message") {
    std::string role(util::get_string(item, "role").value_or("user"));
    std::string text;
    if (const Json* content = util::get_array(item, "content")) {
      for (const auto& part : *content) append_piece(text, message_part_piece(part));
    }
    // Chosen before the next line moves role away. Only the assistant role gets output_text; every
    // other role keeps its name and gets input_text.
    const std::string_view part_type = role == "assistant" ? "output_text" : "input_text";
    item = message_item(std::move(role), part_type, std::move(text));
    return true;
  }
  return false;
}

}  // namespace

void downgrade_openai_chat_body_for_tool_history_compatibility(Json& body) {
  if (!body.is_object()) return;
  remove_members(body, {"tool_choice", "metadata", "parallel_tool_calls"});
  auto& object = body.get_ref<Json::object_t&>();
  if (auto completion = object.find("max_completion_tokens"); completion != object.end()) {
    // An existing max_tokens wins: 100 in max_completion_tokens alone becomes max_tokens 100, but
    // beside a max_tokens of 50 it is dropped and 50 stays.
    if (object.find("max_tokens") == object.end()) {
      // The value is taken out first because erasing destroys the entry it sits in.
      Json value = std::move(completion->second);
      object.erase(completion);
      object.emplace("max_tokens", std::move(value));
    } else {
      object.erase(completion);
    }
  }

  Json* messages = util::member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  // One message goes in and one comes out, so count and order hold. Results and calls are both
  // turned into text in the same pass, which leaves no tool message without its call; other roles
  // are untouched.
  for (auto& message : *messages) {
    auto role = util::get_string(message, "role");
    if (!role) continue;
    if (*role == "tool") {
      message = tool_message_as_user_text(message);
    } else if (*role == "assistant") {
      flatten_assistant_tool_calls(message);
    }
  }
}

void summarize_response_input_items_for_custom_provider(Json& body) {
  Json* input = util::member(body, "input");
  if (input == nullptr || !input->is_array()) return;
  for (auto& item : *input) summarize_item(item);
}

void downgrade_openai_responses_body_for_custom_provider(Json& body) {
  if (!body.is_object()) return;
  // Removing tools is what sets this apart from the tool-history mode, which summarises the same
  // input items but leaves the tool definitions in the body.
  remove_members(body, {"tools", "tool_choice", "metadata", "parallel_tool_calls"});
  summarize_response_input_items_for_custom_provider(body);
}

Json apply_openai_compatibility_mode(const Json& body, ApiProtocol target,
                                     OpenAiCompatibilityMode mode) {
  // Working on a copy lets retry_bodies_for_openai_compatibility apply each mode to the same
  // converted body, so modes are never stacked on one another.
  Json out = body;
  if (!out.is_object()) return out;
  switch (mode) {
    case OpenAiCompatibilityMode::Standard:
      break;
    case OpenAiCompatibilityMode::StripMetadataToolChoice:
      // The only mode that ignores the target; the two stronger ones return an Anthropic body
      // unchanged.
      remove_members(out, {"metadata", "tool_choice"});
      break;
    case OpenAiCompatibilityMode::ToolHistoryCompatibility:
      if (target == ApiProtocol::OpenAiChat) {
        downgrade_openai_chat_body_for_tool_history_compatibility(out);
      } else if (target == ApiProtocol::OpenAiResponses) {
        remove_members(out, {"tool_choice", "metadata", "parallel_tool_calls"});
        summarize_response_input_items_for_custom_provider(out);
      }
      break;
    case OpenAiCompatibilityMode::Compatibility:
      if (target == ApiProtocol::OpenAiChat) {
        downgrade_openai_chat_body_for_tool_history_compatibility(out);
        // The Chat downgrade keeps tools because the tool-history mode shares it, so the strongest
        // mode removes them here.
        remove_members(out, {"tools"});
      } else if (target == ApiProtocol::OpenAiResponses) {
        downgrade_openai_responses_body_for_custom_provider(out);
      }
      break;
  }
  return out;
}

bool openai_request_uses_reasoning_tokens(const Json& body, ApiProtocol target) {
  switch (target) {
    case ApiProtocol::Anthropic:
      return false;
    case ApiProtocol::OpenAiChat:
      // Once the Chat downgrade has renamed this member the answer turns false, so the result
      // depends on whether the body is examined before or after it.
      return util::has_member(body, "max_completion_tokens");
    case ApiProtocol::OpenAiResponses:
      break;
  }
  // For Responses a single sign is enough, either on the body or on one input item.
  if (util::has_member(body, "reasoning")) return true;
  const Json* input = util::get_array(body, "input");
  if (input == nullptr) return false;
  for (const auto& item : *input) {
    if (!item.is_object()) continue;
    if (util::get_string(item, "type") == "reasoning") return true;
    // An empty summary list is not taken as a sign of reasoning.
    if (is_non_empty_array(util::member(item, "summary"))) return true;
    if (util::has_member(item, "reasoning_content")) return true;
    if (const Json* content = util::get_array(item, "content")) {
      for (const auto& part : *content) {
        auto type = util::get_string(part, "type");
        // A part without a type is an empty optional, which compares unequal to both names.
        if (type == "reasoning_text" || type == "reasoning") return true;
      }
    }
  }
  return false;
}

bool openai_request_carries_tools(const Json& body, ApiProtocol target) {
  return target != ApiProtocol::Anthropic && is_non_empty_array(util::member(body, "tools"));
}

std::string openai_compatibility_cache_key(std::string_view provider_id, ApiProtocol target,
                                           std::string_view model, bool tools, bool reasoning) {
  // Tools and reasoning are part of the key so that a mode learned for a request with tools is not
  // applied to one without them.
  return fmt::format("{}:{}:{}:{}:{}", provider_id, api_protocol_name(target), model,
                     tools ? "tools" : "no-tools", reasoning ? "reasoning" : "no-reasoning");
}

std::vector<std::pair<OpenAiCompatibilityMode, Json>> retry_bodies_for_openai_compatibility(
    const Json& converted, ApiProtocol target, OpenAiCompatibilityMode current, const Json& sent) {
  // A request with tools stops at the tool-history mode, which keeps its tool definitions;
  // plan_payload caps the starting mode in the same way.
  const OpenAiCompatibilityMode second = openai_request_carries_tools(converted, target)
                                             ? OpenAiCompatibilityMode::ToolHistoryCompatibility
                                             : OpenAiCompatibilityMode::Compatibility;
  std::vector<std::pair<OpenAiCompatibilityMode, Json>> out;
  std::unordered_set<std::string> seen;
  // Seeding with the sent body keeps a refused body from being tried again. If it was sent in
  // standard mode and had neither metadata nor tool_choice, the first candidate has the same text
  // and only the second can remain.
  seen.insert(util::dump_json(sent));
  for (OpenAiCompatibilityMode mode : {OpenAiCompatibilityMode::StripMetadataToolChoice, second}) {
    // Relies on the enumerators being declared from mildest to strongest. Starting from
    // StripMetadataToolChoice without tools leaves only Compatibility; starting from
    // ToolHistoryCompatibility with tools leaves nothing.
    if (mode <= current) continue;
    Json body = apply_openai_compatibility_mode(converted, target, mode);
    if (!seen.insert(util::dump_json(body)).second) continue;
    out.emplace_back(mode, std::move(body));
  }
  return out;
}

}  // namespace proxy
