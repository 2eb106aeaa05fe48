// Builders of the Anthropic events that the OpenAI-to-Anthropic translations write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/stream/sse.h"
#include "core/util/json.h"

namespace stream::frames {

// Each builder writes its event in place as one frame of `out`.
void message_start(SseFrames& out, std::string_view message_id, std::string_view model);
void text_block_start(SseFrames& out, uint64_t index);
void thinking_block_start(SseFrames& out, uint64_t index);
void tool_block_start(SseFrames& out, uint64_t index, std::string_view id, std::string_view name);
void text_delta(SseFrames& out, uint64_t index, std::string_view text);
void thinking_delta(SseFrames& out, uint64_t index, std::string_view thinking);
void input_json_delta(SseFrames& out, uint64_t index, std::string_view partial_json);
void signature_delta(SseFrames& out, uint64_t index, std::string_view signature);
void block_stop(SseFrames& out, uint64_t index);
// The closing message_delta, with the reply's `usage` object as the client gets it.
void message_delta(SseFrames& out, std::string_view stop_reason, const util::Json& usage);
void message_stop(SseFrames& out);

}  // namespace stream::frames
