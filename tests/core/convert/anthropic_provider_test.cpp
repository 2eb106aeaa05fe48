// What every request converted for a Messages provider must hold, whichever OpenAI dialect it
// came from, and what Messages-only members become on the way to an OpenAI provider: the
// output limit and thinking budget, tools the provider can take, turns joined so each tool
// result follows its call, signed reasoning only, and system messages inside a conversation.
#include <gtest/gtest.h>

#include "core/convert/chat.h"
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

}  // namespace
