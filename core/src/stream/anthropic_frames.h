// Builders of the Anthropic events that the OpenAI-to-Anthropic translations write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stream::frames {

std::string message_start(std::string_view message_id, std::string_view model);
std::string text_block_start(uint64_t index);
std::string thinking_block_start(uint64_t index);
// Announces the call without its arguments; these follow as input_json_delta frames under the same
// index.
std::string tool_block_start(uint64_t index, std::string_view id, std::string_view name);
std::string text_delta(uint64_t index, std::string_view text);
std::string thinking_delta(uint64_t index, std::string_view thinking);
// `partial_json` is a piece of the arguments text and need not parse by itself; the pieces joined
// in order give the whole.
std::string input_json_delta(uint64_t index, std::string_view partial_json);
std::string signature_delta(uint64_t index, std::string_view signature);
std::string block_stop(uint64_t index);

}  // namespace stream::frames
