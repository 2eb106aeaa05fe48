// Stream transformer behaviour that the golden fixtures do not pin down: creation, event
// cutting, the closing sequence, and small per-mode rules.
#include <gtest/gtest.h>

#include "stream/transformer.h"
#include "stream_fixture.h"

namespace {

using stream::CrossProtocolStreamTransformer;
using stream::TransformMode;

CrossProtocolStreamTransformer make(ApiProtocol client, ApiProtocol upstream) {
  auto created = CrossProtocolStreamTransformer::create(client, upstream, "m");
  EXPECT_TRUE(created.has_value());
  return std::move(created).value();
}

std::string data(const char* json) { return std::string("data: ") + json + "\n\n"; }

// Names of the Anthropic events in a written text, in order, with their index when present.
std::vector<std::string> event_names(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& event : stream::sse_data_events(text)) {
    std::string name = event.value("type", "?");
    if (event.contains("index")) name += ":" + std::to_string(event["index"].get<int>());
    if (event.contains("content_block")) name += ":" + event["content_block"].value("type", "?");
    if (event.contains("delta") && event["delta"].contains("stop_reason")) {
      name += ":" + event["delta"]["stop_reason"].get<std::string>();
    }
    names.push_back(name);
  }
  return names;
}

TEST(CrossProtocolStreamTransformer, CreationPicksTheMode) {
  struct Case {
    ApiProtocol client, upstream;
    std::optional<TransformMode> mode;
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, TransformMode::OpenAiChatToAnthropic},
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, TransformMode::OpenAiResponsesToAnthropic},
      {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, TransformMode::AnthropicToOpenAiChat},
      {ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, TransformMode::AnthropicToOpenAiResponses},
      {ApiProtocol::Anthropic, ApiProtocol::Anthropic, std::nullopt},
      {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses, std::nullopt},
      {ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiChat, std::nullopt},
      {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, std::nullopt},
  };
  for (const auto& c : cases) {
    auto created = CrossProtocolStreamTransformer::create(c.client, c.upstream, "m");
    if (c.mode) {
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(created->mode(), *c.mode);
      EXPECT_EQ(created->message_id().rfind("msg_", 0), 0u);
      EXPECT_EQ(created->response_id().rfind("resp_", 0), 0u);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message, "unsupported streaming cross-protocol conversion");
    }
  }
}

TEST(CrossProtocolStreamTransformer, CutsEventsAsTheyComplete) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  EXPECT_TRUE(t.push("data: {\"choices\":[{\"delta\":{\"content\":\"he").empty());
  auto out = t.push("llo\"}}]}\n\n  \r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n");
  EXPECT_EQ(event_names(stream_test::join(out)),
            (std::vector<std::string>{"message_start", "content_block_start:0:text",
                                      "content_block_delta:0", "content_block_delta:0"}));
  EXPECT_EQ(stream::sse_data_events(out[3])[0]["delta"]["text"], "x");
}

TEST(CrossProtocolStreamTransformer, ClosingHappensOnce) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  auto closing = stream_test::join(t.push(data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")));
  EXPECT_EQ(event_names(closing).back(), "message_stop");
  EXPECT_TRUE(t.push("data: [DONE]\n\n").empty());
  EXPECT_TRUE(t.push(data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")).empty());
  EXPECT_EQ(t.stop_reason(), "length");  // replaced, but no second closing
  EXPECT_TRUE(t.finish().empty());
  // Content after the close is still translated and follows message_stop.
  EXPECT_EQ(event_names(stream_test::join(t.push(data(R"({"choices":[{"delta":{"content":"late"}}]})")))),
            (std::vector<std::string>{"content_block_delta:0"}));
}

TEST(CrossProtocolStreamTransformer, FinishTranslatesTheUnterminatedRest) {
  auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
  EXPECT_TRUE(t.push(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"z"}})").empty());
  auto out = t.finish();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(R"("content":"z")"), std::string::npos);
  EXPECT_EQ(out[1], "data: [DONE]\n\n");
  // Without any message_start the chunk id is the generated one.
  EXPECT_EQ(stream::sse_data_events(out[0])[0]["id"].get<std::string>().rfind("msg_", 0), 0u);
}

TEST(ChatToAnthropic, OpeningAndBlockOrder) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  // A role-only first chunk without a finish_reason member opens nothing.
  EXPECT_TRUE(t.push(data(R"({"id":"chatcmpl-1","choices":[{"delta":{"role":"assistant"}}]})")).empty());
  // Text comes before thinking within one chunk; only the first choice is read.
  auto out = stream_test::join(t.push(data(
      R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a","reasoning_content":"r"}},{"delta":{"content":"other"}}]})")));
  out += stream_test::join(t.push(data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c1","function":{"name":"f"}}]}}]})")));
  out += stream_test::join(t.push(data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")));
  EXPECT_EQ(event_names(out),
            (std::vector<std::string>{"message_start", "content_block_start:0:text",
                                      "content_block_delta:0", "content_block_start:1:thinking",
                                      "content_block_delta:1", "content_block_start:2:tool_use",
                                      "content_block_stop:0", "content_block_stop:1",
                                      "content_block_stop:2", "message_delta:tool_use",
                                      "message_stop"}));
  EXPECT_EQ(out.find("other"), std::string::npos);
  EXPECT_NE(out.find(R"("id":"msg-1")"), std::string::npos);
}

TEST(ChatToAnthropic, StopReasonWithTools) {
  struct Case {
    const char* finish;
    const char* expected;
  };
  const Case cases[] = {{"stop", "tool_use"},           {"length", "max_tokens"},
                        {"content_filter", "refusal"}, {"", "tool_use"}};
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
    (void)t.push(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"));
    std::string finish = std::string(R"({"choices":[{"delta":{},"finish_reason":")") + c.finish + "\"}]}";
    auto names = event_names(stream_test::join(t.push(data(finish.c_str()))));
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], std::string("message_delta:") + c.expected) << c.finish;
  }
}

TEST(AnthropicToChat, StopReasonsAndUsage) {
  struct Case {
    const char* stop;
    const char* finish;
  };
  const Case cases[] = {{"max_tokens", "length"}, {"tool_use", "tool_calls"},
                        {"stop_sequence", "stop"}, {"refusal", "stop"}, {"end_turn", "stop"}};
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
    std::string event = std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + c.stop +
                        R"("},"usage":{"output_tokens":2}})";
    auto out = t.push(data(event.c_str()));
    ASSERT_EQ(out.size(), 1u);
    auto chunk = stream::sse_data_events(out[0])[0];
    EXPECT_EQ(chunk["choices"][0]["finish_reason"], c.finish);
    EXPECT_EQ(chunk["usage"]["completion_tokens"], 2);
    EXPECT_EQ(chunk["usage"]["prompt_tokens"], 0);
  }
  // Usage nested in the delta is read when the event carries none of its own.
  auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
  auto out = t.push(data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","usage":{"input_tokens":7,"output_tokens":1}}})"));
  EXPECT_EQ(stream::sse_data_events(out[0])[0]["usage"]["total_tokens"], 8);
}

}  // namespace
