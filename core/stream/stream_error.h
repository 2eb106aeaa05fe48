// Errors a provider reports inside its event stream after the success head: recognised in the
// provider's dialect and written back as the error event of the client's dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/api_protocol.h"
#include "core/util/json.h"

namespace stream {

// One error event of a provider's stream. `type` and `code` are the provider's when it gave
// them (the type falls back to "api_error", a missing code is null); `message` is its text,
// or a fixed one when it gave none.
struct StreamError {
  std::string type;
  util::Json code;
  std::string message;
  // The gateway's own failure rather than the provider's: its OpenAI bodies carry
  // "param": null, as every error body the gateway writes itself does.
  bool own = false;
};

// The gateway's own failure in a stream already under way (a bound the provider's stream
// broke), for a client of `client`'s dialect: type "api_error", no code ("server_error" for
// a Responses client, whose failed response names one).
StreamError gateway_stream_error(ApiProtocol client, std::string message);

// The error an upstream event reports: Anthropic {"type":"error"}; Chat Completions a payload
// with a non-null `error` member; Responses `response.failed` (its `response.error`) and
// {"type":"error"}. Nothing for any other event.
std::optional<StreamError> stream_error_of(ApiProtocol upstream, const util::Json& event);

// "event: error\ndata: {"error":{"message","type"},"type":"error"}\n\n"
std::string anthropic_error_frame(const StreamError& error);
// "data: {"error":{"code","message","type"}}\n\n", a plain data line (with "param": null
// for the gateway's own error).
std::string chat_error_frame(const StreamError& error);
// The `error` member of a failed Responses response: {"code","message"}, the code being the
// provider's, else its type.
util::Json responses_error_value(const StreamError& error);
// "data: {"response":RESPONSE,"sequence_number":N,"type":"response.failed"}\n\n": `response`
// (what the failed response holds besides them) gets the error value and status "failed";
// the sequence number is written only when given.
std::string responses_failed_frame(const StreamError& error, util::Json response,
                                   std::optional<uint64_t> sequence_number);

// The error event that ends a client's stream, in the client's dialect; `response` and
// `sequence_number` are what a Responses client's failed event holds besides the error.
std::string client_error_frame(ApiProtocol client, const StreamError& error,
                               util::Json response = util::Json::object(),
                               std::optional<uint64_t> sequence_number = std::nullopt);

}  // namespace stream
