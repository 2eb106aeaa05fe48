// Which provider headers a relayed or converted reply keeps, when the provider's content type
// is kept, and a reply converted into the client's dialect only where the dialects differ.
#include "core/proxy/reply_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_text.h"

namespace {

using testkit::J;

TEST(ReplyShape, ProviderHeadersKeptByEachKindOfReply) {
  struct Case {
    const char* name;
    bool relayed;    // kept on a reply relayed as it is
    bool converted;  // kept on a converted reply
  };
  const std::vector<Case> cases = {
      {"content-type", true, false},
      {"x-request-id", true, true},
      {"request-id", true, true},
      {"retry-after", true, true},
      {"openai-processing-ms", true, true},
      {"x-ratelimit-remaining-tokens", true, true},
      {"anthropic-ratelimit-requests-limit", true, true},
      {"connection", false, false},
      {"content-length", false, false},
      {"set-cookie", false, false},
      {"transfer-encoding", false, false},
      {"access-control-allow-origin", false, false},
      {"access-control-allow-credentials", false, false},
      {"x-custom", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::should_forward_upstream_response_header(c.name), c.relayed) << c.name;
    EXPECT_EQ(proxy::should_forward_upstream_observability_header(c.name), c.converted) << c.name;
  }
}

TEST(ReplyShape, OnlyJsonAndEventStreamsKeepTheirContentType) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/event-stream", true},
      {" text/event-stream ;charset=utf-8", true},
      {"application/problem+json", true},
      {"+json", false},  // a suffix alone names no type
      {"text/html", false},
      {"text/plain", false},
      {"application/jsonp", false},
      {std::nullopt, false},
  };
  for (const auto& [type, kept] : cases) {
    util::HeaderMap headers;
    if (type) headers.append("content-type", *type);
    EXPECT_EQ(proxy::keeps_upstream_content_type(headers), kept) << type.value_or("<none>");
  }
}

TEST(ReplyShape, RepliesAreConvertedOnlyAcrossTheAnthropicLine) {
  const util::Json chat = J(R"({"id":"c1","object":"chat.completion","model":"up","choices":[{"index":0,)"
                            R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})");
  // Same dialect and the two OpenAI dialects: the value as it is.
  EXPECT_EQ(proxy::convert_reply_for_client(chat, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, "m"), chat);
  EXPECT_EQ(proxy::convert_reply_for_client(chat, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiChat, "m"), chat);
  // Chat to Anthropic: a message under the model the client asked for.
  const util::Json anthropic = proxy::convert_reply_for_client(chat, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, "asked");
  EXPECT_EQ(anthropic.at("type"), "message");
  EXPECT_EQ(anthropic.at("model"), "asked");
  EXPECT_EQ(anthropic.at("content").at(0).at("text"), "hi");
}

}  // namespace
