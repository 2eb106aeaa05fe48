// Messages <-> Chat Completions conversion over tables of cases: each row is a request or reply
// body and the exact body the converter must produce. Replies are made with a fixed clock and
// the model name "client-model" (or the empty name where the row says so).
#include <gtest/gtest.h>

#include "core/convert/chat.h"
#include "golden.h"
#include "core/util/json.h"

namespace {

using convert_test::CaseFn;
using util::Json;

using convert_test::kClock;

const std::map<std::string, CaseFn>& chat_fns() {
  static const std::map<std::string, CaseFn> fns = {
      {"anthropic_request_to_openai_chat", convert::anthropic_request_to_openai_chat},
      {"openai_chat_request_to_anthropic", convert::openai_chat_request_to_anthropic},
      {"anthropic_response_to_openai_chat",
       [](const Json& in) { return convert::anthropic_response_to_openai_chat(in, "client-model", kClock); }},
      {"anthropic_response_to_openai_chat_empty_model",
       [](const Json& in) { return convert::anthropic_response_to_openai_chat(in, "", kClock); }},
      {"openai_chat_response_to_anthropic",
       [](const Json& in) { return convert::openai_chat_response_to_anthropic(in, "client-model"); }},
      {"openai_chat_response_to_anthropic_empty_model",
       [](const Json& in) { return convert::openai_chat_response_to_anthropic(in, ""); }},
  };
  return fns;
}

class ChatCases : public ::testing::TestWithParam<const char*> {};

TEST_P(ChatCases, TableMatches) {
  EXPECT_GT(convert_test::expect_case_table(GetParam(), chat_fns()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, ChatCases,
                         ::testing::Values("chat/messages_request_to_chat.cases.json",
                                           "chat/chat_request_to_messages.cases.json",
                                           "chat/messages_reply_to_chat.cases.json",
                                           "chat/chat_reply_to_messages.cases.json"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name = name.substr(name.find('/') + 1);
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// Without an injected clock the reply carries the real time.
TEST(ChatReplies, CreatedComesFromTheSystemClockByDefault) {
  const Json reply = convert::anthropic_response_to_openai_chat(Json::object(), "m");
  ASSERT_TRUE(reply["created"].is_number_integer());
  EXPECT_GT(reply["created"].get<int64_t>(), 1700000000);
}

}  // namespace
