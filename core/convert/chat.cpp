// Messages <-> Chat Completions conversion of requests and complete replies.
#include "core/convert/chat.h"

#include <string>
#include <vector>

#include "core/convert/common.h"
#include "core/convert/content.h"
#include "core/convert/tools.h"
#include "core/util/saturating.h"

namespace convert {

namespace {

// ---- Messages request -> Chat request ----

void append_assistant_message(const MessageBlocks& blocks, util::Json::array_t& messages) {
  // Text, reasoning and tool calls are collected apart, because a Chat message holds them in
  // separate members. Their order relative to each other is lost; the order within each kind is
  // kept.
  std::vector<std::string> texts;
  std::vector<std::string> reasoning;
  util::Json tool_calls = util::Json::array();
  for (const auto& block : blocks) {
    auto type = util::get_string(block, "type");
    if (!type) continue;
    if (*type == "text" || *type == "output_text") {
      std::string text = extract_text(block);
      if (!text.empty()) texts.push_back(std::move(text));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      if (auto r = anthropic_reasoning_text(block)) reasoning.push_back(std::move(*r));
    } else if (*type == "tool_use") {
      tool_calls.push_back(anthropic_tool_use_to_openai_tool_call(block, "tool_call"));
    }
  }
  util::Json message = util::Json::object();
  // Exactly one message is added per call, even when no block gave anything. Without text the
  // content is null rather than an empty string, as in a turn that only calls tools.
  message["content"] = texts.empty() ? util::Json(nullptr) : util::Json(join_texts(texts));
  if (!reasoning.empty()) message["reasoning_content"] = join_texts(reasoning);
  message["role"] = "assistant";
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  messages.push_back(std::move(message));
}

// Picks the text of a tool result in steps: nothing for missing content, then the extracted text
// if it is not blank, then a plain string as it stands, blanks included. Other content is written
// out as JSON, so that a structured result without text still reaches the model.
std::string tool_result_text(const util::Json* content) {
  if (content == nullptr) return {};
  std::string text = extract_text(*content);
  if (!is_blank(text)) return text;
  if (content->is_string()) return content->get_ref<const std::string&>();
  return compact_json_text(*content, "");
}

// The content part of one text, image or document block of a user message; nothing for any
// other block, an empty text, or a source that gives nothing to send.
std::optional<util::Json> user_content_part(const util::Json& block) {
  auto type = util::get_string(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text" || *type == "input_text") {
    std::string text = extract_text(block);
    if (text.empty()) return std::nullopt;
    return util::Json{{"text", std::move(text)}, {"type", "text"}};
  }
  // Images and documents both need a `source`, so it is looked up once before the type is told
  // apart. A block of another type ends with no part either way.
  const util::Json* source = util::member(block, "source");
  if (source == nullptr) return std::nullopt;
  if (*type == "image") {
    auto url = anthropic_source_to_openai_image_url(*source);
    if (!url) return std::nullopt;
    util::Json image_url = util::Json::object();
    image_url["detail"] = "auto";
    image_url["url"] = std::move(*url);
    return util::Json{{"image_url", std::move(image_url)}, {"type", "image_url"}};
  }
  if (*type != "document") return std::nullopt;
  auto file = anthropic_source_to_openai_file(*source, util::get_string(block, "title"));
  if (!file) return std::nullopt;
  return util::Json{{"file", std::move(*file)}, {"type", "file"}};
}

// A Chat tool message holds text only. The images and documents of a tool result (a
// screenshot an agent read, say) are added to `parts`, the user message that follows the tool
// messages, instead of their encoded bytes being written out as the tool message's text.
util::Json tool_message(const util::Json& block, util::Json& parts) {
  util::Json message = util::Json::object();
  const util::Json* content = util::member(block, "content");
  // Without media the content goes to the text conversion whole. Past this test it is walked item
  // by item, to part the media from the rest.
  if (content == nullptr || !holds_media_blocks(*content)) {
    message["content"] = tool_result_text(content);
  } else {
    util::Json kept = util::Json::array();
    for (const auto& item : *content) {
      std::optional<util::Json> part;
      // A media block whose source cannot be converted leaves `part` empty and falls into `kept`,
      // so it is still represented in the tool message's text instead of vanishing.
      if (is_media_block(item)) part = user_content_part(item);
      if (part) {
        parts.push_back(std::move(*part));
      } else {
        kept.push_back(item);
      }
    }
    // When all items moved to `parts`, the text is set to empty directly. Passing the empty array
    // on would reach the JSON fallback of `tool_result_text` and send the array's brackets as the
    // result.
    message["content"] = kept.empty() ? std::string() : tool_result_text(&kept);
  }
  // The id is needed twice: as the fallback for `name` and as `tool_call_id`. It is therefore
  // moved only in the last assignment, after `name` has been filled.
  util::Json call_id = member_or(block, "tool_use_id", "tool_result");
  message["name"] = member_or(block, "name", call_id);
  message["role"] = "tool";
  message["tool_call_id"] = std::move(call_id);
  return message;
}

// Splits one Messages user turn into tool messages and at most one user message. For text "A", a
// tool result r1 and text "B", the list gains the tool message for r1 and then one user message
// with the parts A and B. Media found in r1 lands between A and B, since `parts` is shared with
// `tool_message`.
void append_user_messages(const MessageBlocks& blocks, util::Json::array_t& messages) {
  util::Json parts = util::Json::array();
  for (const auto& block : blocks) {
    if (util::get_string(block, "type") == "tool_result") {
      // Tool results leave in block order, each its own message, ahead of the user's parts:
      // Chat requires a tool message to follow the assistant turn that called it.
      messages.push_back(tool_message(block, parts));
    } else if (auto part = user_content_part(block)) {
      parts.push_back(std::move(*part));
    }
  }
  if (!parts.empty()) {
    messages.push_back(util::Json{{"content", std::move(parts)}, {"role", "user"}});
  } else if (blocks.empty()) {
    // Only a turn with no blocks at all becomes an empty user message. A turn of tool results
    // alone needs none, and a turn whose blocks gave no part adds nothing.
    messages.push_back(util::Json{{"content", ""}, {"role", "user"}});
  }
}

// A `thinking` value that asks for reasoning: present, not null and not false.
bool thinking_requested(const util::Json& request) {
  const util::Json* thinking = util::member(request, "thinking");
  if (thinking == nullptr || thinking->is_null()) return false;
  return !(thinking->is_boolean() && !thinking->get<bool>());
}

// ---- Chat request -> Messages request ----

util::Json text_block(std::string text) {
  return util::Json{{"text", std::move(text)}, {"type", "text"}};
}

// The content parts of a Chat message as Anthropic blocks (parts that give nothing left out).
void append_part_blocks(const util::Json& parts, util::Json& blocks) {
  for (const auto& part : parts) {
    if (auto block = openai_chat_content_part_to_anthropic_block(part)) {
      blocks.push_back(std::move(*block));
    }
  }
}

std::string text_of_member(const util::Json& object, std::string_view key) {
  const util::Json* value = util::member(object, key);
  return value ? extract_text(*value) : std::string();
}

// The result holds at least one block. Array content is converted part by part; string or missing
// content, or an array that gave no block, falls back to a single text block, which may be empty.
util::Json user_message_from_chat(const util::Json& element) {
  util::Json blocks = util::Json::array();
  const util::Json* content = util::member(element, "content");
  if (content != nullptr && content->is_array()) append_part_blocks(*content, blocks);
  if (blocks.empty()) blocks.push_back(text_block(text_of_member(element, "content")));
  return util::Json{{"content", std::move(blocks)}, {"role", "user"}};
}

// Unlike the user case, blank text adds no block, so a turn with null content and one tool call
// becomes a single `tool_use` block. The content can also end up as an empty array.
util::Json assistant_message_from_chat(const util::Json& element) {
  util::Json blocks = util::Json::array();
  const util::Json* content = util::member(element, "content");
  if (content != nullptr && content->is_array()) {
    append_part_blocks(*content, blocks);
  } else {
    std::string text = text_of_member(element, "content");
    if (!is_blank(text)) blocks.push_back(text_block(std::move(text)));
  }
  // `reasoning_content` is left out: it carries no signature, and a Messages provider refuses
  // a thinking block without one.
  if (const util::Json* calls = util::get_array(element, "tool_calls")) {
    // Tool uses are added after the text, in the order of the calls.
    for (const auto& call : *calls) {
      blocks.push_back(openai_tool_call_to_anthropic_tool_use(call, "tool_call"));
    }
  }
  return util::Json{{"content", std::move(blocks)}, {"role", "assistant"}};
}

// The Messages format has no tool role: a tool result travels as a block inside a user message.
// Each Chat tool message gives one such message, tied to its call by `tool_use_id`.
util::Json tool_result_message_from_chat(const util::Json& element) {
  util::Json result = util::Json::object();
  result["content"] = util::Json::array({text_block(text_of_member(element, "content"))});
  result["tool_use_id"] = member_or(element, "tool_call_id", "tool_result");
  result["type"] = "tool_result";
  return util::Json{{"content", util::Json::array({std::move(result)})}, {"role", "user"}};
}

// ---- replies ----

util::Json finish_reason_for(const util::Json& reply) {
  // A missing or unlisted stop reason gives JSON null, so the reply still carries the
  // `finish_reason` key.
  auto stop = util::get_string(reply, "stop_reason");
  if (!stop) return nullptr;
  if (*stop == "end_turn" || *stop == "stop_sequence" || *stop == "stop") return "stop";
  if (*stop == "tool_use") return "tool_calls";
  if (*stop == "max_tokens") return "length";
  if (*stop == "refusal") return "content_filter";
  return nullptr;
}

// The Anthropic stop reason a Chat finish reason maps to; empty when it maps to none.
std::string_view stop_reason_for(const util::Json& choice) {
  auto finish = util::get_string(choice, "finish_reason");
  if (!finish) return {};
  static constexpr std::string_view kLimits[] = {
      "length", "max_tokens", "max_output_tokens", "context_length_exceeded",
      "context_window_exceeded", "model_context_window_exceeded"};
  // Several spellings of a reached limit are accepted besides the standard "length", and all of
  // them become "max_tokens".
  for (std::string_view limit : kLimits) {
    if (*finish == limit) return "max_tokens";
  }
  if (*finish == "content_filter") return "refusal";
  if (*finish == "tool_calls") return "tool_use";
  // "stop" also ends here. The caller then decides by whether the message holds tool calls. The
  // views returned point at string literals, so they stay valid after `choice` is gone.
  return {};
}

}  // namespace

util::Json anthropic_request_to_openai_chat(const util::Json& request) {
  util::Json out = util::Json::object();
  util::Json messages = util::Json::array();
  // `list` refers to the array inside `messages`, so everything must be appended before `messages`
  // is moved into `out`.
  auto& list = messages.get_ref<util::Json::array_t&>();

  if (const util::Json* system = util::member(request, "system")) {
    std::string text = extract_text(*system);
    if (!is_blank(text)) list.push_back(util::Json{{"content", std::move(text)}, {"role", "system"}});
  }
  if (const util::Json* source = util::get_array(request, "messages")) {
    for (const auto& element : *source) {
      // A message without a role counts as a user message, but one with a role other than system,
      // assistant or user is dropped further down.
      std::string_view role = util::get_string(element, "role").value_or("user");
      if (role == "system") {
        // A system message inside the conversation (some clients send one mid-way) keeps its
        // place: Chat takes system messages anywhere.
        std::string text = text_of_member(element, "content");
        if (!is_blank(text)) list.push_back(util::Json{{"content", std::move(text)}, {"role", "system"}});
        continue;
      }
      if (role != "assistant" && role != "user") continue;
      MessageBlocks blocks = anthropic_message_content_block_view(element, role);
      if (role == "assistant") {
        append_assistant_message(blocks, list);
      } else {
        append_user_messages(blocks, list);
      }
    }
  }
  out["messages"] = std::move(messages);

  if (const util::Json* max_tokens = util::member(request, "max_tokens")) {
    // The limit is sent under one key only: "max_completion_tokens" when reasoning is asked for,
    // otherwise "max_tokens".
    out[thinking_requested(request) ? "max_completion_tokens" : "max_tokens"] = *max_tokens;
  }
  copy_if_present(request, out, "temperature");
  copy_if_present(request, out, "stream");
  put_openai_tools_from_anthropic(request, OpenAiToolForm::nested, out);
  copy_if_present(request, out, "stop");
  // An explicit `stop` in the request wins; `stop_sequences` is renamed to `stop` only when that
  // member is absent, so it cannot overwrite it.
  if (!util::has_member(request, "stop")) copy_if_present(request, out, "stop_sequences", "stop");
  for (std::string_view key : {"metadata", "response_format", "parallel_tool_calls",
                               "frequency_penalty", "presence_penalty", "logit_bias", "top_p",
                               "top_k", "user", "seed", "n", "options"}) {
    copy_if_present(request, out, key);
  }
  return out;
}

util::Json openai_chat_request_to_anthropic(const util::Json& request) {
  util::Json out = util::Json::object();
  std::vector<std::string> system;
  util::Json messages = util::Json::array();
  if (const util::Json* source = util::get_array(request, "messages")) {
    for (const auto& element : *source) {
      std::string_view role = util::get_string(element, "role").value_or("user");
      if (role == "system" || role == "developer") {
        // Messages keeps the system prompt outside the conversation, so system and developer texts
        // are gathered from wherever they stand. "A" at the start and "B" midway become "A", a
        // blank line and "B" in one `system` string.
        std::string text = text_of_member(element, "content");
        if (!is_blank(text)) system.push_back(std::move(text));
      } else if (role == "assistant") {
        messages.push_back(assistant_message_from_chat(element));
      } else if (role == "tool") {
        messages.push_back(tool_result_message_from_chat(element));
      } else {
        // Roles not named above are taken as user messages here, whereas the opposite conversion
        // skips unknown roles.
        messages.push_back(user_message_from_chat(element));
      }
    }
  }
  if (!system.empty()) out["system"] = join_texts(system, "\n\n");
  // Works on the complete list, so it must come after the loop and before the list is moved into
  // `out`.
  settle_anthropic_messages(messages);
  out["messages"] = std::move(messages);

  put_anthropic_settings_from_openai(request, out);
  put_anthropic_tools_from_openai(request, OpenAiToolForm::nested, out);
  put_anthropic_output_limit(openai_output_limit(request), requested_reasoning_effort(request), out);
  return out;
}

util::Json anthropic_response_to_openai_chat(const util::Json& reply, std::string_view model,
                                             const Clock& clock) {
  std::string text;
  std::vector<std::string> reasoning;
  util::Json tool_calls = util::Json::array();
  if (const util::Json* content = util::get_array(reply, "content")) {
    for (const auto& block : *content) {
      auto type = util::get_string(block, "type");
      if (!type) continue;
      if (*type == "text") {
        std::string piece = extract_text(block);
        if (piece.empty()) continue;
        // Text blocks are joined by single newlines, and empty ones are skipped first so that they
        // add no stray line: "Hi", "" and "there" give "Hi", a newline and "there".
        if (!text.empty()) text.push_back('\n');
        text.append(piece);
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        if (auto r = anthropic_reasoning_text(block)) reasoning.push_back(std::move(*r));
      } else if (*type == "tool_use") {
        tool_calls.push_back(anthropic_tool_use_to_openai_tool_call(block, "call"));
      }
    }
  }

  util::Json message = util::Json::object();
  // Content is null only when there are tool calls and no text. A reply with neither gets an empty
  // string.
  message["content"] =
      text.empty() && !tool_calls.empty() ? util::Json(nullptr) : util::Json(std::move(text));
  if (!reasoning.empty()) message["reasoning_content"] = join_texts(reasoning);
  message["role"] = "assistant";
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

  util::Json choice = util::Json::object();
  choice["finish_reason"] = finish_reason_for(reply);
  choice["index"] = 0;
  choice["message"] = std::move(message);

  const util::Json& usage_in = member_or_empty_object(reply, "usage");
  AnthropicUsageCounts counts = anthropic_cache_usage(usage_in);
  const int64_t completion = count_or_zero(usage_in, "output_tokens");
  util::Json usage = util::Json::object();
  // A cache read count below 1 is reported as null, not as 0.
  usage["cached_tokens"] = counts.cache_read >= 1 ? util::Json(counts.cache_read) : util::Json(nullptr);
  usage["completion_tokens"] = completion;
  usage["prompt_tokens"] = counts.prompt_total;
  // The prompt total comes from the cache-aware count, so the sum is built on that and not on the
  // raw `input_tokens` of the reply.
  usage["total_tokens"] = util::sat_add(counts.prompt_total, completion);

  util::Json out = util::Json::object();
  out["choices"] = util::Json::array({std::move(choice)});
  out["created"] = clock.unix_seconds();
  auto id = util::get_string(reply, "id");
  // The prefix is exchanged and the rest of the id kept, so "msg_01" becomes "chatcmpl_01". A
  // reply without an id gets a fixed one.
  out["id"] = id ? replace_all(*id, "msg_", "chatcmpl_") : std::string("chatcmpl_generated");
  out["model"] = model;
  out["object"] = "chat.completion";
  out["usage"] = std::move(usage);
  return out;
}

util::Json openai_chat_response_to_anthropic(const util::Json& reply, std::string_view model) {
  const util::Json* choices = util::get_array(reply, "choices");
  // Only the first choice is converted. With no choices an empty object stands in, and the lookups
  // below find nothing: the result is a message with no content blocks and the stop reason
  // "end_turn".
  const util::Json& choice =
      choices != nullptr && !choices->empty() ? (*choices)[0] : empty_object();
  const util::Json* message_ptr = util::member(choice, "message");
  if (message_ptr == nullptr) message_ptr = util::member(choice, "delta");
  const util::Json& message = message_ptr ? *message_ptr : empty_object();

  util::Json blocks = util::Json::array();
  const std::string refusal = text_of_member(message, "refusal");
  const bool refusal_usable = !is_blank(refusal);
  // Keeps the refusal from appearing twice. With blank content the refusal takes the place of the
  // text; with content "Hi" and refusal "No" both are sent, as two text blocks in that order.
  bool refusal_used = false;
  const util::Json* content = util::member(message, "content");
  if (content != nullptr && content->is_array()) {
    append_part_blocks(*content, blocks);
  } else {
    std::string text = text_of_member(message, "content");
    if (is_blank(text)) {
      // Copied, not moved, because `refusal` is const and may still be needed below. If it is
      // blank too, no text block is added.
      text = refusal;
      refusal_used = refusal_usable;
    }
    if (!is_blank(text)) blocks.push_back(text_block(std::move(text)));
  }
  if (refusal_usable && !refusal_used) blocks.push_back(text_block(refusal));

  const util::Json* calls = util::get_array(message, "tool_calls");
  if (calls != nullptr) {
    for (const auto& call : *calls) {
      blocks.push_back(openai_tool_call_to_anthropic_tool_use(call, "tool"));
    }
  }
  if (auto reasoning = util::get_string(message, "reasoning_content");
      reasoning && !is_blank(*reasoning)) {
    blocks.push_back(util::Json{{"thinking", *reasoning}, {"type", "thinking"}});
  }

  const bool has_tool_calls = calls != nullptr && !calls->empty();
  std::string_view stop = stop_reason_for(choice);
  // A mapped finish reason wins over the presence of tool calls: "length" with calls stays
  // "max_tokens". For "stop", or a reason that maps to none, calls give "tool_use" and their
  // absence gives "end_turn".
  if (stop.empty()) stop = has_tool_calls ? "tool_use" : "end_turn";

  const util::Json& usage_in = member_or_empty_object(reply, "usage");
  // `input_tokens` is preferred whenever the member is present; `prompt_tokens` is read only
  // without it.
  const int64_t prompt = util::has_member(usage_in, "input_tokens")
                             ? count_or_zero(usage_in, "input_tokens")
                             : count_or_zero(usage_in, "prompt_tokens");
  OpenAiCacheUsage cache = openai_cache_usage(usage_in);
  // The prompt count is taken to include cached tokens, while Messages reports them apart, so they
  // are subtracted. A prompt of 1000 with 600 read from and 100 written to the cache gives
  // `input_tokens` 300.
  int64_t input = prompt;
  if (cache.cache_read) input = util::sat_sub(input, *cache.cache_read);
  if (cache.cache_creation) input = util::sat_sub(input, *cache.cache_creation);
  util::Json usage = util::Json::object();
  // The cache counts are written only when the provider reported them, so an absent count is not
  // turned into a zero.
  if (cache.cache_creation) usage["cache_creation_input_tokens"] = *cache.cache_creation;
  if (cache.cache_read) usage["cache_read_input_tokens"] = *cache.cache_read;
  usage["input_tokens"] = input;
  usage["output_tokens"] = count_or_zero(usage_in, "completion_tokens");

  util::Json out = util::Json::object();
  out["content"] = std::move(blocks);
  auto id = util::get_string(reply, "id");
  out["id"] = id ? replace_all(*id, "chatcmpl", "msg") : std::string("msg_generated");
  out["metadata"] = member_or(reply, "metadata", util::Json::object());
  out["model"] = model;
  out["role"] = "assistant";
  out["stop_reason"] = stop;
  out["stop_sequence"] = nullptr;
  out["type"] = "message";
  out["usage"] = std::move(usage);
  return out;
}

}  // namespace convert
