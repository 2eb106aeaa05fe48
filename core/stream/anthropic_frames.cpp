// Anthropic events written to clients; the event name always equals the object's `type`.
#include "core/stream/anthropic_frames.h"

#include "core/stream/sse.h"
#include "core/util/json.h"

namespace stream::frames {

namespace {

std::string block_event(std::string_view type, uint64_t index, std::string_view member,
                        util::Json body) {
  util::Json event = util::Json::object();
  event[std::string(member)] = std::move(body);
  event["index"] = index;
  event["type"] = type;
  return anthropic_event(type, std::move(event));
}

util::Json typed(std::string_view type, std::string_view key, std::string_view value) {
  util::Json object = util::Json::object();
  object[std::string(key)] = value;
  object["type"] = type;
  return object;
}

}  // namespace

std::string message_start(std::string_view message_id, std::string_view model) {
  util::Json usage = util::Json::object();
  usage["input_tokens"] = 0;
  usage["output_tokens"] = 0;
  util::Json message = util::Json::object();
  message["content"] = util::Json::array();
  message["id"] = message_id;
  message["model"] = model;
  message["role"] = "assistant";
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["type"] = "message";
  message["usage"] = std::move(usage);
  util::Json event = util::Json::object();
  event["message"] = std::move(message);
  event["type"] = "message_start";
  return anthropic_event("message_start", std::move(event));
}

std::string text_block_start(uint64_t index) {
  return block_event("content_block_start", index, "content_block", typed("text", "text", ""));
}

std::string thinking_block_start(uint64_t index) {
  return block_event("content_block_start", index, "content_block",
                     typed("thinking", "thinking", ""));
}

std::string tool_block_start(uint64_t index, std::string_view id, std::string_view name) {
  util::Json block = util::Json::object();
  block["id"] = id;
  block["input"] = util::Json::object();
  block["name"] = name;
  block["type"] = "tool_use";
  return block_event("content_block_start", index, "content_block", std::move(block));
}

namespace {

// A content_block_delta whose delta holds one text member; written directly, in ascending key
// order, because one is sent for nearly every upstream event.
void content_delta(SseFrames& frames, uint64_t index, std::string_view delta_type, std::string_view key,
                   std::string_view value) {
  std::string& out = frames.text();
  out.append("event: content_block_delta\ndata: {\"delta\":{\"").append(key).append("\":");
  append_json_string(out, value);
  out.append(",\"type\":\"").append(delta_type).append("\"},\"index\":");
  append_decimal(out, index);
  out.append(",\"type\":\"content_block_delta\"}\n\n");
  frames.end_frame();
}

}  // namespace

void text_delta(SseFrames& out, uint64_t index, std::string_view text) {
  content_delta(out, index, "text_delta", "text", text);
}

void thinking_delta(SseFrames& out, uint64_t index, std::string_view thinking) {
  content_delta(out, index, "thinking_delta", "thinking", thinking);
}

void input_json_delta(SseFrames& out, uint64_t index, std::string_view partial_json) {
  content_delta(out, index, "input_json_delta", "partial_json", partial_json);
}

void signature_delta(SseFrames& out, uint64_t index, std::string_view signature) {
  content_delta(out, index, "signature_delta", "signature", signature);
}

std::string block_stop(uint64_t index) {
  util::Json event = util::Json::object();
  event["index"] = index;
  event["type"] = "content_block_stop";
  return anthropic_event("content_block_stop", std::move(event));
}

}  // namespace stream::frames
