// Errors a provider reports inside its event stream after the success head: recognised in the
// provider's dialect and written back as the error event of the client's dialect.
#pragma once

#include <optional>
#include <string>

#include "protocol/api_protocol.h"
#include "util/json.h"

namespace stream {

// One error event of a provider's stream. `type` and `code` are the provider's when it gave
// them (the type falls back to "api_error", a missing code is null); `message` is its text,
// or a fixed one when it gave none.
struct StreamError {
  std::string type;
  util::Json code;
  std::string message;
};

// The error an upstream event reports: Anthropic {"type":"error"}; Chat Completions a payload
// with a non-null `error` member; Responses `response.failed` (its `response.error`) and
// {"type":"error"}. Nothing for any other event.
std::optional<StreamError> stream_error_of(ApiProtocol upstream, const util::Json& event);

// "event: error\ndata: {"error":{"message","type"},"type":"error"}\n\n"
std::string anthropic_error_frame(const StreamError& error);
// "data: {"error":{"code","message","type"}}\n\n"
std::string chat_error_frame(const StreamError& error);
// The `error` member of a failed Responses response: {"code","message"}, the code being the
// provider's, else its type.
util::Json responses_error_value(const StreamError& error);

}  // namespace stream
