// Provider event streams for the proxy tests, one per dialect: each says "Hel" + "lo" as model
// "m-test" and reports 12 input and 7 output tokens, like the fake upstream's canned JSON replies.
#pragma once

#include <string>

namespace proxy_test {

// Usage arrives in two parts: message_start gives the 12 input tokens with a provisional output
// count of 1, and message_delta gives the final 7. A reader has to replace the count, since adding
// them would report 8. The stream ends at message_stop, with no [DONE] line, and each event's
// blank line is what closes it.
inline const std::string kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_s1\",\"type\":\"message\",\"role\":\"assistant\","
    "\"model\":\"m-test\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":7}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// Events here have no "event:" line, so they can only be told apart by their JSON. The
// finish_reason comes with the last text, "lo", one chunk before the usage (12 + 7 = 19), so a
// reader that stops there loses the counts. The usage chunk's choices array is empty, so there is
// no choices[0] to read, and the closing [DONE] is not JSON.
inline const std::string kChatStream =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m-test\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m-test\","
    "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m-test\","
    "\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7,\"total_tokens\":19}}\n\n"
    "data: [DONE]\n\n";

// The text is present twice, as the two deltas and as the whole "Hello" in response.completed;
// appending both would give "HelloHello". Usage is null in response.created and filled in only by
// response.completed, which also ends the stream, as no [DONE] follows. The deltas' item_id,
// msg_1, matches the id of the finished output item.
inline const std::string kResponsesStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s1\",\"object\":\"response\","
    "\"created_at\":1700000000,\"status\":\"in_progress\",\"model\":\"m-test\",\"output\":[],\"usage\":null}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
    "\"delta\":\"Hel\"}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
    "\"delta\":\"lo\"}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_s1\",\"object\":\"response\","
    "\"created_at\":1700000000,\"status\":\"completed\",\"model\":\"m-test\",\"output\":[{\"id\":\"msg_1\","
    "\"type\":\"message\",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\","
    "\"text\":\"Hello\",\"annotations\":[]}]}],\"usage\":{\"input_tokens\":12,\"output_tokens\":7,"
    "\"total_tokens\":19}}}\n\n";

}  // namespace proxy_test
