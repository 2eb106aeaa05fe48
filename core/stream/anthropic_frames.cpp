// Anthropic events written to clients; the event name always equals the object's `type`.
#include "core/stream/anthropic_frames.h"

#include <optional>

#include "core/stream/sse.h"
#include "core/util/json.h"

namespace stream::frames {

namespace {

// Every frame here is written in place, in ascending key order as the generic JSON writer
// would write the same object: one or more of them go out for every translated stream.
std::string& begin(SseFrames& frames, std::string_view type) {
  return frames.text().append("event: ").append(type).append("\ndata: ");
}

void end(SseFrames& frames, std::string_view type) {
  frames.text().append("\"type\":\"").append(type).append("\"}\n\n");
  frames.end_frame();
}

// A content_block_start up to its block's members.
std::string& block_start(SseFrames& frames) {
  return begin(frames, "content_block_start").append("{\"content_block\":{");
}

// Closes a content_block_start's block and ends the frame.
void block_end(SseFrames& frames, uint64_t index) {
  std::string& out = frames.text().append("},\"index\":");
  append_decimal(out, index);
  out.push_back(',');
  end(frames, "content_block_start");
}

}  // namespace

void message_start(SseFrames& frames, std::string_view message_id, std::string_view model) {
  std::string& out = begin(frames, "message_start");
  out.append("{\"message\":{\"content\":[],\"id\":");
  append_json_string(out, message_id);
  out.append(",\"model\":");
  append_json_string(out, model);
  out.append(
      ",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\","
      "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},");
  end(frames, "message_start");
}

void text_block_start(SseFrames& frames, uint64_t index) {
  block_start(frames).append("\"text\":\"\",\"type\":\"text\"");
  block_end(frames, index);
}

void thinking_block_start(SseFrames& frames, uint64_t index) {
  block_start(frames).append("\"thinking\":\"\",\"type\":\"thinking\"");
  block_end(frames, index);
}

void tool_block_start(SseFrames& frames, uint64_t index, std::string_view id, std::string_view name) {
  std::string& out = block_start(frames).append("\"id\":");
  append_json_string(out, id);
  out.append(",\"input\":{},\"name\":");
  append_json_string(out, name);
  out.append(",\"type\":\"tool_use\"");
  block_end(frames, index);
}

namespace {

// A content_block_delta whose delta holds one text member; written directly, in ascending key
// order, because one is sent for nearly every upstream event.
// `noted`: the delta as a collapse of the stream takes it, when it takes it quickly (a signature
// is read back from the frame).
void content_delta(SseFrames& frames, uint64_t index, std::string_view delta_type, std::string_view key,
                   std::string_view value, std::optional<NotedFrame::Kind> noted) {
  std::string& out = frames.text();
  out.append("event: content_block_delta\ndata: {\"delta\":{\"").append(key).append("\":");
  const bool as_is = append_json_string(out, value);
  out.append(",\"type\":\"").append(delta_type).append("\"},\"index\":");
  append_decimal(out, index);
  out.append(",\"type\":\"content_block_delta\"}\n\n");
  if (noted && as_is) frames.note(NotedFrame::anthropic(*noted, index, value));
  frames.end_frame();
}

}  // namespace

void text_delta(SseFrames& out, uint64_t index, std::string_view text) {
  content_delta(out, index, "text_delta", "text", text, NotedFrame::Kind::AnthropicText);
}

void thinking_delta(SseFrames& out, uint64_t index, std::string_view thinking) {
  content_delta(out, index, "thinking_delta", "thinking", thinking, NotedFrame::Kind::AnthropicThinking);
}

void input_json_delta(SseFrames& out, uint64_t index, std::string_view partial_json) {
  content_delta(out, index, "input_json_delta", "partial_json", partial_json, NotedFrame::Kind::AnthropicInputJson);
}

void signature_delta(SseFrames& out, uint64_t index, std::string_view signature) {
  content_delta(out, index, "signature_delta", "signature", signature, std::nullopt);
}

void block_stop(SseFrames& frames, uint64_t index) {
  std::string& out = begin(frames, "content_block_stop");
  out.append("{\"index\":");
  append_decimal(out, index);
  out.push_back(',');
  end(frames, "content_block_stop");
}

void message_delta(SseFrames& frames, std::string_view stop_reason, const util::Json& usage) {
  std::string& out = begin(frames, "message_delta");
  out.append("{\"delta\":{\"stop_reason\":");
  append_json_string(out, stop_reason);
  out.append(",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":");
  out.append(util::dump_json(usage)).append("}\n\n");
  frames.end_frame();
}

void message_stop(SseFrames& frames) {
  begin(frames, "message_stop").push_back('{');
  end(frames, "message_stop");
}

}  // namespace stream::frames
