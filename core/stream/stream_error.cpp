// Error events inside provider streams, read and written per dialect.
#include "core/stream/stream_error.h"

#include "core/stream/sse.h"

namespace stream {

namespace {

// Also the fixed type of the gateway's own failures, so no error built in this file has an empty
// type.
constexpr std::string_view kFallbackType = "api_error";
constexpr std::string_view kFallbackMessage = "upstream reported an error in the stream";

// A missing type counts as no match, so an object without one is never taken for an error event by
// its type.
bool type_is(const util::Json& object, std::string_view expected) {
  auto type = util::get_string(object, "type");
  return type && *type == expected;
}

// Reads type, code and message from `source`, an error object or a bare message text. The
// type is taken only when `with_type` (an event's own `type` names the event, not the error).
StreamError error_from(const util::Json* source, bool with_type) {
  StreamError error;
  error.code = nullptr;
  // Both are views into `source`; they are copied into the error's own strings below, so the
  // result does not depend on the event staying alive.
  std::optional<std::string_view> message;
  std::optional<std::string_view> type;
  if (source != nullptr) {
    // Some providers send the error as bare text: {"error":"overloaded"} gives the message
    // "overloaded", type "api_error" and a null code.
    if (source->is_object()) {
      message = util::get_string(*source, "message");
      if (with_type) type = util::get_string(*source, "type");
      // The code is copied as the JSON value it is, so a numeric 429 stays a number and is not
      // turned into text.
      if (const util::Json* code = util::member(*source, "code")) error.code = *code;
    } else {
      message = util::as_string(*source);
    }
  }
  // An empty string counts as missing: type "" with message "slow down" becomes "api_error" with
  // "slow down".
  error.type = std::string(type && !type->empty() ? *type : kFallbackType);
  error.message = std::string(message && !message->empty() ? *message : kFallbackMessage);
  return error;
}

}  // namespace

std::optional<StreamError> stream_error_of(ApiProtocol upstream, const util::Json& event) {
  if (!event.is_object()) return std::nullopt;
  switch (upstream) {
    case ApiProtocol::Anthropic:
      if (!type_is(event, "error")) return std::nullopt;
      // Without an `error` member a null pointer is passed on, and the event is still reported,
      // with the fallback type and message.
      return error_from(util::member(event, "error"), true);
    case ApiProtocol::OpenAiChat: {
      const util::Json* error = util::member(event, "error");
      // The member's presence is not enough: a chunk with "error": null is an ordinary one and
      // must go on to translation.
      if (error == nullptr || error->is_null()) return std::nullopt;
      return error_from(error, true);
    }
    case ApiProtocol::OpenAiResponses:
      if (type_is(event, "response.failed")) {
        const util::Json* response = util::member(event, "response");
        const util::Json* error = response != nullptr ? util::member(*response, "error") : nullptr;
        // The response's own error is preferred; the event's top-level `error` is read only when
        // that one is missing or null.
        if (error == nullptr || error->is_null()) error = util::member(event, "error");
        return error_from(error, true);
      }
      if (type_is(event, "error")) {
        const util::Json* nested = util::member(event, "error");
        if (nested != nullptr && nested->is_object()) return error_from(nested, true);
        // The flat form keeps code and message beside the event's type. That type is "error" and
        // would say nothing about the cause, so it is not read and "api_error" is used.
        return error_from(&event, false);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

StreamError gateway_stream_error(ApiProtocol client, std::string message) {
  StreamError error;
  error.type = std::string(kFallbackType);
  error.code = client == ApiProtocol::OpenAiResponses ? util::Json("server_error") : util::Json(nullptr);
  error.message = std::move(message);
  // Makes chat_error_frame add "param": null.
  error.own = true;
  return error;
}

std::string anthropic_error_frame(const StreamError& error) {
  util::Json inner = util::Json::object();
  inner["message"] = error.message;
  inner["type"] = error.type;
  util::Json event = util::Json::object();
  event["error"] = std::move(inner);
  event["type"] = "error";
  return anthropic_event("error", std::move(event));
}

std::string chat_error_frame(const StreamError& error) {
  util::Json inner = util::Json::object();
  inner["code"] = error.code;
  inner["message"] = error.message;
  if (error.own) inner["param"] = nullptr;
  inner["type"] = error.type;
  util::Json event = util::Json::object();
  event["error"] = std::move(inner);
  return sse_data_frame(event);
}

util::Json responses_error_value(const StreamError& error) {
  util::Json value = util::Json::object();
  // A failed response always names some code: an error of type "overloaded_error" with a null code
  // is written with the code "overloaded_error".
  value["code"] = error.code.is_null() ? util::Json(error.type) : error.code;
  value["message"] = error.message;
  return value;
}

std::string responses_failed_frame(const StreamError& error, util::Json response,
                                   std::optional<uint64_t> sequence_number) {
  // Both members overwrite whatever the caller put under these names, so a response built while
  // still in progress cannot go out with its old status.
  response["error"] = responses_error_value(error);
  response["status"] = "failed";
  util::Json event = util::Json::object();
  event["response"] = std::move(response);
  // The test is for presence, not value, so sequence number 0 is written too.
  if (sequence_number) event["sequence_number"] = *sequence_number;
  event["type"] = "response.failed";
  return sse_data_frame(event);
}

std::string client_error_frame(ApiProtocol client, const StreamError& error, util::Json response,
                               std::optional<uint64_t> sequence_number) {
  // Only the Responses dialect uses `response` and `sequence_number`; for the other two they are
  // ignored, so callers may leave them at their defaults.
  switch (client) {
    case ApiProtocol::Anthropic:
      return anthropic_error_frame(error);
    case ApiProtocol::OpenAiChat:
      return chat_error_frame(error);
    case ApiProtocol::OpenAiResponses:
      break;
  }
  return responses_failed_frame(error, std::move(response), sequence_number);
}

}  // namespace stream
