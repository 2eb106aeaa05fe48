// What every request converted for a Messages provider must hold, whichever OpenAI dialect it
// came from, and what Messages-only members become on the way to an OpenAI provider: the
// output limit and thinking budget, tools the provider can take, turns joined so each tool
// result follows its call, signed reasoning only, and system messages inside a conversation.
#include <gtest/gtest.h>

#include "core/convert/chat.h"
#include "core/convert/common.h"
#include "core/convert/responses.h"
#include "golden.h"
#include "core/util/json.h"

namespace {

using convert_test::CaseFn;

TEST(AnthropicProviderRequests, CaseTable) {
  const std::map<std::string, CaseFn> fns = {
      {"openai_chat_request_to_anthropic", convert::openai_chat_request_to_anthropic},
      {"openai_responses_request_to_anthropic", convert::openai_responses_request_to_anthropic},
      {"anthropic_request_to_openai_chat", convert::anthropic_request_to_openai_chat},
      {"anthropic_request_to_openai_response", convert::anthropic_request_to_openai_response},
  };
  EXPECT_GT(convert_test::expect_case_table("shared/anthropic_provider.cases.json", fns), 0u);
}

// Sampling settings the converters do not carry over today still keep effort-derived thinking
// out should they ever reach the body: a Messages provider refuses them together.
TEST(AnthropicProviderRequests, NoThinkingBesideSamplingRefusedWithIt) {
  struct Case {
    const char* out;
    bool thinking;
  };
  const Case cases[] = {
      {R"({"temperature":1.0})", true},   {R"({"top_p":0.95})", true},
      {R"({"top_p":0.9})", false},        {R"({"top_k":40})", false},
      {R"({"top_k":null})", false},       {R"({"tool_choice":{"type":"none"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    util::Json out = util::Json::parse(c.out);
    convert::put_anthropic_output_limit(nullptr, "high", out);
    EXPECT_EQ(out.contains("thinking"), c.thinking) << out.dump();
    EXPECT_EQ(out.at("max_tokens"), c.thinking ? 20480 : 4096) << out.dump();
  }
}

}  // namespace
