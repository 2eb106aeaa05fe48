// Error events that end a client's stream: the provider's error carried into the client's
// dialect, and the gateway's own failure, both written by the same builders.
#include <gtest/gtest.h>

#include "core/stream/stream_error.h"
#include "core/util/json.h"

namespace {

using stream::StreamError;

// The exact frames, per client dialect, for the gateway's own failure and for a provider's
// error with and without a code.
TEST(ClientErrorFrame, ExactBytesPerDialect) {
  const StreamError provider{"overloaded_error", util::Json("busy"), "Overloaded"};
  const StreamError no_code{"api_error", util::Json(nullptr), "failed"};
  struct Case {
    ApiProtocol client;
    StreamError error;
    const char* expected;
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, stream::gateway_stream_error(ApiProtocol::Anthropic, "too long"),
       "event: error\ndata: {\"error\":{\"message\":\"too long\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n"},
      {ApiProtocol::OpenAiChat, stream::gateway_stream_error(ApiProtocol::OpenAiChat, "too long"),
       "data: {\"error\":{\"code\":null,\"message\":\"too long\",\"param\":null,\"type\":\"api_error\"}}\n\n"},
      {ApiProtocol::OpenAiResponses, stream::gateway_stream_error(ApiProtocol::OpenAiResponses, "too long"),
       "data: {\"response\":{\"error\":{\"code\":\"server_error\",\"message\":\"too long\"},\"status\":"
       "\"failed\"},\"type\":\"response.failed\"}\n\n"},
      {ApiProtocol::Anthropic, provider,
       "event: error\ndata: {\"error\":{\"message\":\"Overloaded\",\"type\":\"overloaded_error\"},\"type\":\"error\"}\n\n"},
      // A Chat error is one plain data line: no event name, no param for a provider's error.
      {ApiProtocol::OpenAiChat, provider,
       "data: {\"error\":{\"code\":\"busy\",\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}}\n\n"},
      {ApiProtocol::OpenAiChat, no_code, "data: {\"error\":{\"code\":null,\"message\":\"failed\",\"type\":\"api_error\"}}\n\n"},
      // Without a code a Responses error names the provider's type.
      {ApiProtocol::OpenAiResponses, no_code,
       "data: {\"response\":{\"error\":{\"code\":\"api_error\",\"message\":\"failed\"},\"status\":\"failed\"},"
       "\"type\":\"response.failed\"}\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream::client_error_frame(c.client, c.error), c.expected) << c.expected;
  }
}

// A translated Responses stream's failed event keeps the response so far and its sequence.
TEST(ClientErrorFrame, ResponsesFailedKeepsTheResponseAndSequence) {
  util::Json response = util::Json::object();
  response["id"] = "resp_1";
  response["output"] = util::Json::array();
  EXPECT_EQ(stream::client_error_frame(ApiProtocol::OpenAiResponses,
                                       StreamError{"overloaded_error", util::Json(nullptr), "Overloaded"}, response, 7),
            "data: {\"response\":{\"error\":{\"code\":\"overloaded_error\",\"message\":\"Overloaded\"},\"id\":\"resp_1\","
            "\"output\":[],\"status\":\"failed\"},\"sequence_number\":7,\"type\":\"response.failed\"}\n\n");
}

}  // namespace
