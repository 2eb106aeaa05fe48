// Collapsing a whole buffered stream into the dialect's one reply body: golden fixtures per
// dialect (each also fed with "\r\n" line ends, which must give the same body), the streams
// that give no body, and the shapes the fixtures do not show.
#include <gtest/gtest.h>

#include "core/stream/materialize.h"
#include "core/stream/transformer.h"
#include "stream_fixture.h"

namespace {

using stream::materialize_stream_response;

struct DialectCase {
  const char* folder;
  ApiProtocol protocol;
};

void PrintTo(const DialectCase& dialect, std::ostream* os) { *os << dialect.folder; }

constexpr DialectCase kDialects[] = {
    {"materialize/anthropic", ApiProtocol::Anthropic},
    {"materialize/openai_chat", ApiProtocol::OpenAiChat},
    {"materialize/openai_responses", ApiProtocol::OpenAiResponses},
};

class MaterializeGolden : public ::testing::TestWithParam<DialectCase> {};

TEST_P(MaterializeGolden, FixturesMatchWithLfAndCrlf) {
  const DialectCase& dialect = GetParam();
  auto inputs = stream_test::fixture_inputs(dialect.folder);
  ASSERT_FALSE(inputs.empty()) << dialect.folder;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::string text = stream_test::read_file(input);
    auto body = materialize_stream_response(dialect.protocol, text, stream_test::fixed_stamps());
    ASSERT_TRUE(body.has_value());
    auto golden = input;
    golden.replace_extension(".json");
    std::string diff = stream_test::check_golden(golden, *body);
    EXPECT_TRUE(diff.empty()) << diff;

    auto crlf = materialize_stream_response(dialect.protocol, stream::replace_all(text, "\n", "\r\n"),
                                            stream_test::fixed_stamps());
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(*crlf, *body);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, MaterializeGolden, ::testing::ValuesIn(kDialects),
                         [](const auto& info) {
                           std::string name = info.param.folder;
                           return name.substr(name.find('/') + 1);
                         });

TEST(MaterializeStream, NothingToCollapseGivesNoBody) {
  const char* streams[] = {
      "",
      "data: [DONE]\n\n",
      "data: [DONE]\r\n\r\n",
      ": keep-alive\n\nevent: ping\n\n",
      "data: not json\n\ndata: {\"a\":1} trailing\n\n",
      "   \n\n\n\n",
  };
  for (ApiProtocol protocol :
       {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses}) {
    for (const char* text : streams) {
      EXPECT_FALSE(materialize_stream_response(protocol, text).has_value())
          << api_protocol_name(protocol) << ": " << ::testing::PrintToString(std::string(text));
    }
  }
}

util::Json collapse(ApiProtocol protocol, const std::string& text) {
  auto body = materialize_stream_response(protocol, text);
  EXPECT_TRUE(body.has_value());
  return body ? util::Json::parse(*body) : util::Json();
}

using stream_test::data;

TEST(MaterializeResponses, FinalResponseShapes) {
  const std::string deltas = data(R"({"type":"response.output_text.delta","delta":"streamed"})");
  struct Case {
    const char* completion;
    const char* expected;
  };
  const Case cases[] = {
      // A finished response that already has output_text is returned as it came.
      {R"({"type":"response.completed","response":{"id":"r","output_text":"own"}})",
       R"({"id":"r","output_text":"own"})"},
      // A null response becomes an object holding the streamed text.
      {R"({"type":"response.completed","response":null})", R"({"output_text":"streamed"})"},
      // A response that cannot take a member is returned unchanged, never thrown on.
      {R"({"type":"response.completed","response":"opaque"})", R"("opaque")"},
      {R"({"type":"response.completed","response":[1,2]})", R"([1,2])"},
  };
  for (const auto& c : cases) {
    auto body = materialize_stream_response(ApiProtocol::OpenAiResponses, deltas + data(c.completion));
    ASSERT_TRUE(body.has_value()) << c.completion;
    EXPECT_EQ(*body, c.expected) << c.completion;
  }
  // A later completion without a response keeps the earlier final response.
  auto kept = collapse(ApiProtocol::OpenAiResponses,
                       data(R"({"type":"response.completed","response":{"id":"first"}})") +
                           data(R"({"type":"response.done","output_text":"x"})"));
  EXPECT_EQ(kept, util::Json::parse(R"({"id":"first","output_text":"x"})"));
}

TEST(MaterializeAnthropic, StopSequenceFollowsTheLastDelta) {
  auto reply = collapse(
      ApiProtocol::Anthropic,
      data(R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"END"}})") +
          data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
          data(R"({"type":"message_delta","usage":{"output_tokens":3}})"));
  EXPECT_EQ(reply["stop_reason"], "end_turn");
  EXPECT_TRUE(reply["stop_sequence"].is_null());
  EXPECT_EQ(reply["usage"], util::Json::parse(R"({"input_tokens":0,"output_tokens":3})"));
}

TEST(MaterializeChat, ContentMemberRules) {
  // No text and no tool calls: no content member at all.
  auto empty = collapse(ApiProtocol::OpenAiChat, data(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
  EXPECT_EQ(empty["choices"][0]["message"], util::Json::parse(R"({"role":"assistant"})"));
  // Tool calls without text: content null.
  auto tools = collapse(ApiProtocol::OpenAiChat,
                        data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"));
  EXPECT_TRUE(tools["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(tools["choices"][0]["message"]["tool_calls"][0],
            util::Json::parse(R"({"function":{"arguments":"","name":"f"},"id":"c","type":"function"})"));
}

}  // namespace
