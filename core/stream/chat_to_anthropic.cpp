// Chat completions upstream, Anthropic client: each chunk becomes zero or more Anthropic
// events; text, thinking and tool blocks open as their kinds first appear and all close at the
// end of the stream. After the finish reason only usage is read: the closing events wait for
// the usage chunk that follows it, [DONE] or the end of the body.
#include "core/stream/anthropic_frames.h"
#include "core/stream/transformer.h"

namespace stream {

void CrossProtocolStreamTransformer::openai_chat_to_anthropic(const util::Json& chunk,
                                                              SseFrames& out) {
  const util::Json* usage = util::member(chunk, "usage");
  if (usage != nullptr) usage_ = normalize_usage(*usage);
  if (finish_pending_) {
    if (usage != nullptr && usage->is_object()) synthesize_finish(out);
    return;
  }

  const util::Json* choice = &empty_json_object();
  if (const util::Json* choices = util::get_array(chunk, "choices"); choices && !choices->empty()) {
    choice = &(*choices)[0];
  }
  const util::Json* delta = util::member(*choice, "delta");
  if (delta == nullptr) delta = &empty_json_object();

  if (!message_started_ &&
      (util::has_member(*delta, "content") || util::has_member(*delta, "reasoning_content") ||
       util::has_member(*delta, "tool_calls") || util::has_member(*choice, "finish_reason"))) {
    if (auto id = util::get_string(chunk, "id")) message_id_ = replace_all(*id, "chatcmpl", "msg");
    write_message_start(out);
  }

  if (auto text = util::get_string(*delta, "content"); text && !text->empty()) {
    uint64_t index = ensure_text_block_started(out);
    frames::text_delta(out, index, *text);
  }

  if (auto thinking = util::get_string(*delta, "reasoning_content"); thinking && !thinking->empty()) {
    uint64_t index = ensure_reasoning_block_started(out);
    frames::thinking_delta(out, index, *thinking);
  }

  if (const util::Json* calls = util::get_array(*delta, "tool_calls")) {
    for (const util::Json& call : *calls) {
      const util::Json* function = util::member(call, "function");
      std::optional<std::string_view> name;
      std::string_view fragment;
      if (function != nullptr) {
        name = util::get_string(*function, "name");
        fragment = util::get_string(*function, "arguments").value_or("");
      }
      if (!openai_chat_tool_call_to_anthropic(util::get_u64(call, "index").value_or(0), util::get_string(call, "id"),
                                              name, fragment, out)) {
        return;
      }
    }
  }

  if (auto reason = util::get_string(*choice, "finish_reason")) {
    stop_reason_ = std::string(*reason);
    finish_pending_ = true;
  }
}

bool CrossProtocolStreamTransformer::openai_chat_tool_call_to_anthropic(uint64_t key,
                                                                        std::optional<std::string_view> id,
                                                                        std::optional<std::string_view> name,
                                                                        std::string_view fragment, SseFrames& out) {
  auto found = openai_tools_.find(key);
  if (found == openai_tools_.end()) {
    OpenAiToolState fresh;
    fresh.id = id ? std::string(*id) : stamps_.id("call_");
    fresh.name = name ? std::string(*name) : "tool";
    fresh.block_index = claim_anthropic_block_index();
    found = openai_tools_.emplace(key, std::move(fresh)).first;
  } else {
    if (id) found->second.id = *id;
    if (name) found->second.name = *name;
  }
  OpenAiToolState& tool = found->second;
  if (!tool.started) {
    tool.started = true;
    frames::tool_block_start(out, tool.block_index, tool.id, tool.name);
  }
  if (!fragment.empty()) {
    if (!tool_arguments_fit(tool.argument_bytes, fragment.size())) return false;
    tool.argument_bytes += fragment.size();
    frames::input_json_delta(out, tool.block_index, fragment);
  }
  return true;
}

// The same steps for a chunk read quickly: it has, at most, a null usage and one call's
// argument text.
void CrossProtocolStreamTransformer::openai_chat_to_anthropic(const ChatChunk& chunk, SseFrames& out) {
  if (chunk.null_usage) usage_ = UsageState{};  // a usage that is not an object reads as zeros
  if (finish_pending_) return;  // only a usage object closes the stream here

  if (!message_started_ &&
      (chunk.has_content || chunk.has_reasoning || chunk.has_tool_arguments || chunk.has_finish_reason)) {
    if (chunk.id) message_id_ = replace_all(*chunk.id, "chatcmpl", "msg");
    write_message_start(out);
  }
  if (chunk.content && !chunk.content->empty()) {
    uint64_t index = ensure_text_block_started(out);
    frames::text_delta(out, index, *chunk.content);
  }
  if (chunk.reasoning && !chunk.reasoning->empty()) {
    uint64_t index = ensure_reasoning_block_started(out);
    frames::thinking_delta(out, index, *chunk.reasoning);
  }
  if (chunk.has_tool_arguments &&
      !openai_chat_tool_call_to_anthropic(chunk.tool_index, std::nullopt, std::nullopt, chunk.tool_arguments, out)) {
    return;
  }
  if (chunk.finish_reason) {
    stop_reason_ = std::string(*chunk.finish_reason);
    finish_pending_ = true;
  }
}

}  // namespace stream
