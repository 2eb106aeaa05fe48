// The Responses dialect converters against their fixtures: realistic bodies compared byte for
// byte with pretty golden files, and tables of small cases compared as compact text. Replies
// are converted with a fixed clock so their `created` time is part of the golden text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "convert/clock.h"
#include "convert/responses.h"
#include "golden.h"
#include "util/json.h"

namespace {

using util::Json;

const convert::FixedClock kClock(1765540800);

Json messages_reply_to_responses(const Json& reply) {
  return convert::anthropic_response_to_openai_response(reply, "gpt-5", kClock);
}

Json responses_reply_to_messages(const Json& reply) {
  return convert::openai_responses_response_to_anthropic(reply, "claude-sonnet-4");
}

struct ResponsesCase {
  const char* folder;
  const char* suffix;
  std::function<Json(const Json&)> convert;
};

void PrintTo(const ResponsesCase& c, std::ostream* os) { *os << c.folder; }

const ResponsesCase kCases[] = {
    {"messages_to_responses", "to_responses", convert::anthropic_request_to_openai_response},
    {"responses_to_messages", "to_messages", convert::openai_responses_request_to_anthropic},
    {"messages_reply_to_responses", "to_responses", messages_reply_to_responses},
    {"responses_reply_to_messages", "to_messages", responses_reply_to_messages},
};

class ResponsesConvert : public ::testing::TestWithParam<ResponsesCase> {};

TEST_P(ResponsesConvert, RealisticBodiesMatchGoldenText) {
  const ResponsesCase& c = GetParam();
  auto inputs = convert_test::fixture_inputs(c.folder);
  ASSERT_FALSE(inputs.empty()) << c.folder;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    auto parsed = util::parse_json(convert_test::read_file(input));
    ASSERT_TRUE(parsed.has_value()) << "unreadable fixture";
    const Json before = *parsed;
    const std::string actual = util::dump_json_pretty(c.convert(*parsed)) + "\n";
    std::string diff =
        convert_test::check_golden(convert_test::golden_path(input, c.suffix), actual);
    EXPECT_TRUE(diff.empty()) << diff;
    EXPECT_EQ(*parsed, before) << "the converter changed its input";
  }
}

TEST_P(ResponsesConvert, EdgeCaseTable) {
  const ResponsesCase& c = GetParam();
  auto run = c.convert;
  const size_t cases = convert_test::expect_case_table(
      std::string(c.folder) + "/edge.cases.json",
      {{c.suffix, [run](const Json& in) -> std::optional<Json> { return run(in); }}});
  EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, ResponsesConvert, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.folder); });

// The reply's `created` time is the clock's, in whole seconds; the real clock is used when the
// caller passes none.
TEST(ResponsesReplyClock, CreatedComesFromTheClock) {
  const Json reply = Json::object();
  EXPECT_EQ(convert::anthropic_response_to_openai_response(reply, "m", convert::FixedClock(-1))
                .at("created"),
            -1);
  const int64_t before = convert::system_clock().unix_seconds();
  const Json out = convert::anthropic_response_to_openai_response(reply, "m");
  const int64_t after = convert::system_clock().unix_seconds();
  ASSERT_TRUE(out.at("created").is_number_integer());
  EXPECT_GE(out.at("created").get<int64_t>(), before);
  EXPECT_LE(out.at("created").get<int64_t>(), after);
}

// A client that sends a thinking block back as it received it keeps the reasoning across a
// round trip through the Responses dialect: Messages request to Responses and back.
TEST(ResponsesRoundTrip, ConversationSurvivesBothRequestDirections) {
  const Json messages = Json::parse(R"({
    "system": "sys",
    "max_tokens": 64,
    "messages": [
      {"role": "user", "content": "q"},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "t"},
        {"type": "tool_use", "id": "toolu_1", "name": "f", "input": {"a": 1}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "ok"}]}]
  })");
  const Json back = convert::openai_responses_request_to_anthropic(
      convert::anthropic_request_to_openai_response(messages));
  EXPECT_EQ(util::dump_json(back),
            R"({"max_tokens":64,"messages":[)"
            R"({"content":[{"text":"q","type":"text"}],"role":"user"},)"
            R"({"content":[{"thinking":"t","type":"thinking"}],"role":"assistant"},)"
            R"({"content":[{"id":"toolu_1","input":{"a":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"ok","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
            R"("system":"sys"})");
}

}  // namespace
