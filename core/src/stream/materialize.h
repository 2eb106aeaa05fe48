// Collapses a whole buffered event stream into the one reply body the same upstream returns
// when it does not stream, in the stream's own dialect. Absent when the stream holds no JSON
// data event (the caller then answers "failed to materialize upstream streaming response").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/api_protocol.h"

namespace stream {

// Turns "\r\n" into "\n", then collapses the stream in `protocol`'s dialect.
std::optional<std::string> materialize_stream_response(ApiProtocol protocol,
                                                       std::string_view stream_text);

// The collapses of each dialect; they expect "\n" line ends.
std::optional<std::string> materialize_anthropic_stream(std::string_view stream_text);
std::optional<std::string> materialize_openai_chat_stream(std::string_view stream_text);
std::optional<std::string> materialize_openai_responses_stream(std::string_view stream_text);

}  // namespace stream
