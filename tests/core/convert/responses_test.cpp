// The Responses dialect converters over tables of small cases compared as compact text, the
// clock behind a converted reply's `created`, and a conversation taken there and back. Replies
// are converted with a fixed clock so their `created` time is part of the expected text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/convert/clock.h"
#include "core/convert/responses.h"
#include "golden.h"
#include "core/util/json.h"

namespace {

using util::Json;

using convert_test::kResponsesClock;

Json messages_reply_to_responses(const Json& reply) {
  return convert::anthropic_response_to_openai_response(reply, "gpt-5", kResponsesClock);
}

Json responses_reply_to_messages(const Json& reply) {
  return convert::openai_responses_response_to_anthropic(reply, "claude-sonnet-4");
}

// Each folder's table of small cases, run through the folder's converter (the realistic bodies
// of the same folders are compared with their golden files in golden_test.cpp).
struct CaseTable {
  const char* folder;
  std::function<Json(const Json&)> convert;
};

void PrintTo(const CaseTable& c, std::ostream* os) { *os << c.folder; }

const CaseTable kTables[] = {
    {"messages_to_responses", convert::anthropic_request_to_openai_response},
    {"responses_to_messages", convert::openai_responses_request_to_anthropic},
    {"messages_reply_to_responses", messages_reply_to_responses},
    {"responses_reply_to_messages", responses_reply_to_messages},
};

class ResponsesCases : public ::testing::TestWithParam<CaseTable> {};

TEST_P(ResponsesCases, EdgeCasesGiveTheirExactOutput) {
  auto run = GetParam().convert;
  const size_t cases = convert_test::expect_case_table(
      std::string(GetParam().folder) + "/edge.cases.json",
      {{"convert", [run](const Json& in) -> std::optional<Json> { return run(in); }}});
  EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, ResponsesCases, ::testing::ValuesIn(kTables),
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

// A client that sends a thinking block back as it received it keeps the reasoning, signature
// included, across a round trip through the Responses dialect: Messages request to Responses
// and back, the thinking block and the tool use it led to again in one assistant message.
TEST(ResponsesRoundTrip, ConversationSurvivesBothRequestDirections) {
  const Json messages = Json::parse(R"({
    "system": "sys",
    "max_tokens": 64,
    "messages": [
      {"role": "user", "content": "q"},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "t", "signature": "sig-1"},
        {"type": "tool_use", "id": "toolu_1", "name": "f", "input": {"a": 1}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "ok"}]}]
  })");
  const Json back = convert::openai_responses_request_to_anthropic(
      convert::anthropic_request_to_openai_response(messages));
  EXPECT_EQ(util::dump_json(back),
            R"({"max_tokens":64,"messages":[)"
            R"({"content":[{"text":"q","type":"text"}],"role":"user"},)"
            R"({"content":[{"signature":"sig-1","thinking":"t","type":"thinking"},)"
            R"({"id":"toolu_1","input":{"a":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"ok","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
            R"("system":"sys"})");
}

}  // namespace
