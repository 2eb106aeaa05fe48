// Request bodies between Anthropic Messages and OpenAI Responses. Messages hold blocks that
// Responses splits into separate input items (reasoning, function calls, their outputs), so
// the forward direction cuts each message at those blocks and keeps the order of the source;
// the backward direction makes at most one message per item, then joins neighbours of one
// role, since a Messages provider wants each tool result right after the call it answers.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/convert/common.h"
#include "core/convert/content.h"
#include "core/convert/responses.h"
#include "core/convert/tools.h"

namespace convert {
namespace {

using util::Json;

// ---- Messages to Responses ----

// Appends the pending texts of an assistant turn as one assistant message, then clears them.
void flush_assistant_texts(std::vector<std::string>& pending, Json& input) {
  if (pending.empty()) return;
  Json content = Json::array();
  for (auto& text : pending) {
    content.push_back(Json{{"type", "output_text"}, {"text", std::move(text)}});
  }
  pending.clear();
  input.push_back(Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}});
}

// Appends the pending parts of a user turn as one user message, then clears them.
void flush_user_parts(Json& pending, Json& input) {
  if (pending.empty()) return;
  input.push_back(Json{{"type", "message"}, {"role", "user"}, {"content", std::move(pending)}});
  pending = Json::array();
}

// The reasoning item of a thinking block, named by its own `id`, else "rs_qora_{position}"
// (its place in `input`, from 1), so a client that sent no name still gets names that are
// unique within the request. The block's `signature` travels as `encrypted_content`, which is
// how a thinking block that came from a Responses provider goes back to it; a signed block
// whose text is blank still gives an item, with an empty summary. A block without a signature
// (redacted, or thinking the provider did not sign) gives none: the provider refuses an empty
// `encrypted_content`, and keeps no reasoning of a stateless request to look up by name.
std::optional<Json> reasoning_item(const Json& block, size_t position) {
  auto signature = util::get_string(block, "signature");
  if (!signature || signature->empty()) return std::nullopt;
  auto text = anthropic_reasoning_text(block);
  const bool has_text = text && !is_blank(*text);
  std::optional<std::string_view> own_name;
  if (const Json* own = util::member(block, "id")) own_name = util::as_string(*own);
  std::string id = own_name ? std::string(*own_name) : "rs_qora_" + std::to_string(position);
  Json summary = Json::array();
  if (has_text) summary.push_back(Json{{"type", "summary_text"}, {"text", std::move(*text)}});
  Json item{{"type", "reasoning"}, {"id", std::move(id)}, {"summary", std::move(summary)}};
  item["encrypted_content"] = *signature;
  return item;
}

// The input part of one text, image or document block of a user message; nothing for any
// other block, or for an image or document whose source gives nothing to send.
std::optional<Json> user_input_part(const Json& block) {
  auto type = util::get_string(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text" || *type == "input_text") {
    return Json{{"type", "input_text"}, {"text", extract_text(block)}};
  }
  const Json* source = util::member(block, "source");
  if (source == nullptr) return std::nullopt;
  if (*type == "image") {
    auto url = anthropic_source_to_openai_image_url(*source);
    if (!url) return std::nullopt;
    return Json{{"type", "input_image"}, {"image_url", std::move(*url)}, {"detail", "auto"}};
  }
  if (*type != "document") return std::nullopt;
  auto file = anthropic_source_to_openai_file(*source, util::get_string(block, "title"));
  if (!file) return std::nullopt;
  Json part = Json{{"type", "input_file"}};
  for (std::string_view key : {"file_id", "file_url", "file_data", "filename"}) {
    if (const Json* value = util::member(*file, key); value != nullptr && value->is_string()) {
      part[std::string(key)] = *value;
    }
  }
  return part;
}

// A tool result holding an image or a document (a screenshot an agent read, say) goes out as
// the list of input parts a function call output may hold, so the picture stays a picture
// instead of its encoded bytes written out as text; its other blocks become text parts.
std::optional<Json> media_output_parts(const Json& content) {
  if (!holds_media_blocks(content)) return std::nullopt;
  Json parts = Json::array();
  bool media = false;
  for (const Json& block : content) {
    auto part = user_input_part(block);
    if (!part) {
      parts.push_back(Json{{"type", "input_text"}, {"text", compact_json_text(block, "")}});
      continue;
    }
    media = media || util::get_string(*part, "type") != "input_text";
    parts.push_back(std::move(*part));
  }
  if (!media) return std::nullopt;
  return parts;
}

Json function_call_output_item(const Json& block) {
  Json item = Json::object();
  item["type"] = "function_call_output";
  item["call_id"] = member_or(block, "tool_use_id", "tool_result");
  const Json* content = util::member(block, "content");
  if (content == nullptr) {
    item["output"] = "null";
  } else if (content->is_string()) {
    item["output"] = *content;
  } else if (auto parts = media_output_parts(*content)) {
    item["output"] = std::move(*parts);
  } else {
    item["output"] = compact_json_text(*content, "");
  }
  return item;
}

void convert_assistant_blocks(const MessageBlocks& blocks, Json& input) {
  std::vector<std::string> pending;
  for (const Json& block : blocks) {
    auto type = util::get_string(block, "type");
    if (!type) continue;
    if (*type == "text" || *type == "output_text") {
      std::string text = extract_text(block);
      if (!text.empty()) pending.push_back(std::move(text));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      flush_assistant_texts(pending, input);
      if (auto item = reasoning_item(block, input.size() + 1)) input.push_back(std::move(*item));
    } else if (*type == "tool_use") {
      flush_assistant_texts(pending, input);
      input.push_back(responses_function_call(block, "call"));
    }
  }
  flush_assistant_texts(pending, input);
}

void convert_user_blocks(const MessageBlocks& blocks, Json& input) {
  Json pending = Json::array();
  for (const Json& block : blocks) {
    auto type = util::get_string(block, "type");
    if (!type) continue;
    if (*type == "tool_result") {
      flush_user_parts(pending, input);
      input.push_back(function_call_output_item(block));
    } else if (auto part = user_input_part(block)) {
      pending.push_back(std::move(*part));
    }
  }
  flush_user_parts(pending, input);
}

// Effort and summary for the Responses `reasoning` member from an Anthropic `thinking` value;
// nothing when thinking is off.
std::optional<Json> reasoning_settings(const Json& thinking) {
  auto settings = [](std::string_view effort, std::string_view summary) {
    return Json{{"effort", effort}, {"summary", summary}};
  };
  if (thinking.is_object()) {
    auto type = util::get_string(thinking, "type");
    if (type && (*type == "off" || *type == "disabled")) return std::nullopt;
    std::string_view effort = "medium";
    auto own_effort = util::get_string(thinking, "effort");
    if (own_effort && (*own_effort == "minimal" || *own_effort == "low" ||
                       *own_effort == "medium" || *own_effort == "high")) {
      effort = *own_effort;
    } else if (const Json* budget = util::member(thinking, "budget_tokens")) {
      if (auto count = as_count(*budget)) {
        if (*count >= 0 && *count <= 1024) {
          effort = "low";
        } else if (*count >= 1025 && *count <= 8192) {
          effort = "medium";
        } else {
          effort = "high";
        }
      }
    }
    std::string_view summary = "auto";
    auto own_summary = util::get_string(thinking, "summary");
    if (own_summary &&
        (*own_summary == "auto" || *own_summary == "concise" || *own_summary == "detailed")) {
      summary = *own_summary;
    }
    return settings(effort, summary);
  }
  if (auto text = util::as_string(thinking); text && !is_blank(*text)) {
    return settings("medium", "auto");
  }
  if (auto flag = util::as_bool(thinking); flag && *flag) return settings("medium", "auto");
  return std::nullopt;
}

// Asks for the reasoning back in encrypted form, which the client keeps as the thinking
// block's signature and sends again with the next turn: the request is stateless (the provider
// keeps nothing unless the client asked it to), so that is the only way the provider sees its
// own reasoning again. What the client's request already includes stays first.
void ask_for_encrypted_reasoning(const Json& request, Json& out) {
  static constexpr std::string_view kEncrypted = "reasoning.encrypted_content";
  Json include = Json::array();
  if (const Json* own = util::get_array(request, "include")) include = *own;
  const bool listed = std::any_of(include.begin(), include.end(),
                                  [](const Json& entry) { return util::as_string(entry) == kEncrypted; });
  if (!listed) include.push_back(kEncrypted);
  out["include"] = std::move(include);
  auto store = util::get_bool(request, "store");
  out["store"] = store.value_or(false);
}

// ---- Responses to Messages ----

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json message(std::string_view role, Json content) {
  return Json{{"role", role}, {"content", std::move(content)}};
}

// Appends the blocks of Responses content parts; parts that give none are left out.
void append_content_parts(const Json& content, Json& blocks) {
  for (const Json& part : content) {
    if (auto block = openai_response_content_part_to_anthropic_block(part)) {
      blocks.push_back(std::move(*block));
    }
  }
}

// A tool result's content from an output's text: the text itself, or for a list of parts
// their text, image and document blocks (a tool result carries all three).
Json tool_result_content(const Json* output) {
  if (output == nullptr || output->is_null()) return Json("");
  if (output->is_string()) return *output;
  if (output->is_array()) {
    Json blocks = Json::array();
    append_content_parts(*output, blocks);
    if (blocks.empty()) return Json("");
    return blocks;
  }
  return Json(compact_json_text(*output, ""));
}

// The tool use of a function or custom tool call item. Its `call_id` names it, since the
// output that answers the call refers to that; its own `id` only when it has none. A function
// call's `arguments` text is parsed into the input object; a custom tool's free-text `input`
// becomes the one member "input" of it, the shape its tool definition announces.
Json call_item_tool_use(const Json& item, bool custom) {
  Json block = Json::object();
  block["type"] = "tool_use";
  const Json* call_id = util::member(item, "call_id");
  block["id"] = call_id != nullptr ? *call_id : member_or(item, "id", "tool_call");
  block["name"] = member_or(item, "name", "tool");
  if (custom) {
    auto input = util::get_string(item, "input");
    block["input"] = Json{{"input", input ? std::string(*input) : std::string()}};
  } else {
    auto arguments = util::get_string(item, "arguments");
    block["input"] = arguments ? parse_tool_input_object(*arguments) : Json::object();
  }
  return block;
}

Json assistant_message(const Json& item) {
  Json blocks = Json::array();
  const Json* content = util::member(item, "content");
  if (content != nullptr && content->is_array()) {
    append_content_parts(*content, blocks);
  } else {
    std::string text = content != nullptr ? extract_text(*content) : std::string();
    if (!is_blank(text)) blocks.push_back(text_block(std::move(text)));
  }
  // `reasoning_content` is left out: unsigned thinking is refused by a Messages provider.
  if (const Json* calls = util::get_array(item, "tool_calls")) {
    for (const Json& call : *calls) {
      blocks.push_back(openai_tool_call_to_anthropic_tool_use(call, "tool_call"));
    }
  }
  return message("assistant", std::move(blocks));
}

Json user_message(const Json& item) {
  Json blocks = Json::array();
  const Json* content = util::member(item, "content");
  if (content != nullptr && content->is_array()) append_content_parts(*content, blocks);
  if (blocks.empty()) {
    blocks.push_back(text_block(content != nullptr ? extract_text(*content) : std::string()));
  }
  return message("user", std::move(blocks));
}

// One message for one input item, or nothing (system texts are gathered instead).
std::optional<Json> input_item_message(const Json& item, std::vector<std::string>& system_texts) {
  if (item.is_string()) {
    Json blocks = Json::array();
    blocks.push_back(text_block(item.get<std::string>()));
    return message("user", std::move(blocks));
  }
  auto type = util::get_string(item, "type");
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    Json block = Json::object();
    block["type"] = "tool_result";
    block["tool_use_id"] = member_or(item, "call_id", "tool_result");
    block["content"] = tool_result_content(util::member(item, "output"));
    Json blocks = Json::array();
    blocks.push_back(std::move(block));
    return message("user", std::move(blocks));
  }
  if (type == "function_call" || type == "custom_tool_call") {
    Json blocks = Json::array();
    blocks.push_back(call_item_tool_use(item, type == "custom_tool_call"));
    return message("assistant", std::move(blocks));
  }
  if (type == "reasoning") {
    // Only signed reasoning goes back: a Messages provider refuses thinking without a
    // signature, and the item's `encrypted_content` is the signature it was given.
    auto signature = util::get_string(item, "encrypted_content");
    if (!signature) return std::nullopt;
    Json block = Json::object();
    block["signature"] = *signature;
    block["thinking"] = openai_reasoning_text(item).value_or(std::string());
    block["type"] = "thinking";
    Json blocks = Json::array();
    blocks.push_back(std::move(block));
    return message("assistant", std::move(blocks));
  }
  // Items of the tools a Messages provider does not have (web search, shells, MCP, item
  // references, ...) have no Anthropic form.
  if (type && *type != "message") return std::nullopt;
  auto role = util::get_string(item, "role");
  if (role == "system" || role == "developer") {
    const Json* content = util::member(item, "content");
    std::string text = content != nullptr ? extract_text(*content) : std::string();
    if (!is_blank(text)) system_texts.push_back(std::move(text));
    return std::nullopt;
  }
  if (role == "assistant") return assistant_message(item);
  return user_message(item);
}

}  // namespace

Json responses_function_call(const Json& tool_use, std::string_view fallback_id) {
  Json id = member_or(tool_use, "id", Json(fallback_id));
  Json item = Json::object();
  item["type"] = "function_call";
  // A Responses provider takes an item id only with its own "fc" prefix; a Messages tool-use
  // id ("toolu_...") travels as the call id alone.
  if (auto text = util::as_string(id); text && text->starts_with("fc")) item["id"] = id;
  item["call_id"] = std::move(id);
  item["name"] = member_or(tool_use, "name", "tool");
  item["arguments"] = tool_use_arguments_text(tool_use);
  return item;
}

Json anthropic_request_to_openai_response(const Json& request) {
  Json out = Json::object();
  Json input = Json::array();
  if (const Json* messages = util::get_array(request, "messages")) {
    for (const Json& element : *messages) {
      std::string_view role = util::get_string(element, "role").value_or("user");
      if (role == "system") {
        // A system message inside the conversation keeps its place as a developer message,
        // the Responses role for instructions that stand between turns.
        const Json* content = util::member(element, "content");
        std::string text = content != nullptr ? extract_text(*content) : std::string();
        if (is_blank(text)) continue;
        Json parts = Json::array();
        parts.push_back(Json{{"type", "input_text"}, {"text", std::move(text)}});
        input.push_back(Json{{"type", "message"}, {"role", "developer"}, {"content", std::move(parts)}});
        continue;
      }
      const bool assistant = role == "assistant";
      if (!assistant && role != "user") continue;
      MessageBlocks blocks = anthropic_message_content_block_view(element, role);
      if (blocks.empty()) {
        input.push_back(Json{{"type", "message"}, {"role", role}, {"content", Json::array()}});
      } else if (assistant) {
        convert_assistant_blocks(blocks, input);
      } else {
        convert_user_blocks(blocks, input);
      }
    }
  }
  out["input"] = std::move(input);

  if (const Json* system = util::member(request, "system")) {
    std::string text = extract_text(*system);
    if (!is_blank(text)) out["instructions"] = std::move(text);
  }
  copy_if_present(request, out, "max_tokens", "max_output_tokens");
  if (const Json* thinking = util::member(request, "thinking")) {
    if (auto settings = reasoning_settings(*thinking)) {
      out["reasoning"] = std::move(*settings);
      ask_for_encrypted_reasoning(request, out);
    }
  }
  copy_if_present(request, out, "temperature");
  copy_if_present(request, out, "stream");
  copy_if_present(request, out, "metadata");
  put_openai_tools_from_anthropic(request, OpenAiToolForm::flat, out);
  return out;
}

Json openai_responses_request_to_anthropic(const Json& request) {
  Json out = Json::object();
  Json messages = Json::array();
  std::vector<std::string> system_texts;
  if (const Json* input = util::member(request, "input")) {
    if (input->is_array()) {
      for (const Json& item : *input) {
        if (auto converted = input_item_message(item, system_texts)) {
          messages.push_back(std::move(*converted));
        }
      }
    } else if (input->is_string()) {
      // The simplest Responses request: a bare string is the user's one turn, exactly as a
      // one-element list holding that string.
      if (auto converted = input_item_message(*input, system_texts)) {
        messages.push_back(std::move(*converted));
      }
    }
  }
  settle_anthropic_messages(messages);
  out["messages"] = std::move(messages);

  if (const Json* instructions = util::member(request, "instructions")) {
    std::string text = extract_text(*instructions);
    if (!is_blank(text)) system_texts.push_back(std::move(text));
  }
  if (!system_texts.empty()) out["system"] = join_texts(system_texts, "\n\n");

  put_anthropic_settings_from_openai(request, out);
  put_anthropic_tools_from_openai(request, OpenAiToolForm::flat, out);
  put_anthropic_output_limit(openai_output_limit(request), requested_reasoning_effort(request), out);
  return out;
}

}  // namespace convert
