// Builders of the Anthropic events that the OpenAI-to-Anthropic translations write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/stream/sse.h"

namespace stream::frames {

std::string message_start(std::string_view message_id, std::string_view model);
std::string text_block_start(uint64_t index);
std::string thinking_block_start(uint64_t index);
std::string tool_block_start(uint64_t index, std::string_view id, std::string_view name);
// The deltas go out for nearly every upstream event: each is written in place as one frame.
void text_delta(SseFrames& out, uint64_t index, std::string_view text);
void thinking_delta(SseFrames& out, uint64_t index, std::string_view thinking);
void input_json_delta(SseFrames& out, uint64_t index, std::string_view partial_json);
void signature_delta(SseFrames& out, uint64_t index, std::string_view signature);
std::string block_stop(uint64_t index);

}  // namespace stream::frames
