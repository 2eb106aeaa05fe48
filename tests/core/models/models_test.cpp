// The model list built from the configuration and the token estimate.
#include <gtest/gtest.h>

#include "core/config/codec.h"
#include "core/models/models.h"

namespace {

// Containers add up their values, and member names cost nothing: the object with the long member
// name gives 2, the same as "abcd" alone. The Chinese text also gives 2, with two characters but
// six UTF-8 bytes.
TEST(TokenEstimate, ValueTable) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"null", 0},      {"true", 1},      {"3.5", 2},           {R"("")", 1},
      {R"("abcd")", 2}, {R"("你好")", 2}, {"{}", 0},            {R"([1, "a"])", 3},
      {R"({"long-member-name": "abcd"})", 2},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(models::walk(util::Json::parse(text)), expected) << text;
}

// One name collects its targets from both sources: " gpt-4o " is trimmed and joins the entries of
// p and q, giving p, q, z in order. Provider q names gpt-4o as default and in its list, yet
// appears once. The empty default of p is listed under an empty name, and "B" sorts before
// "claude-*" because capitals come first in byte order.
TEST(ModelList, NamesAndTargetsAscendingFromOpenAiRoutesAndProviders) {
  auto config = config::parse_config_text(R"({
    "providers": [
      {"id": "q", "defaultModel": "gpt-4o", "models": [{"id": "gpt-4o"}, {"id": "B"}]},
      {"id": "p", "defaultModel": "", "models": [{"id": "gpt-4o"}]}
    ],
    "endpointRouting": {
      "openai": {"modelRoutes": {" gpt-4o ": "z:route", "  ": "blank:skipped", "claude-*": "p:*"}},
      "anthropic": {"modelRoutes": {"never-listed": "p:x"}}
    }
  })");
  ASSERT_TRUE(config);
  auto data = models::build_models_response(*config, "openai", 1700000000);
  EXPECT_EQ(util::dump_json(data),
            R"([{"created":1700000000,"id":"","metadata":{"routes":[{"target":"p:"}]},"object":"model","owned_by":"gateway","permission":[]},)"
            R"({"created":1700000000,"id":"B","metadata":{"routes":[{"target":"q:B"}]},"object":"model","owned_by":"gateway","permission":[]},)"
            R"({"created":1700000000,"id":"claude-*","metadata":{"routes":[{"target":"p:*"}]},"object":"model","owned_by":"gateway","permission":[]},)"
            R"({"created":1700000000,"id":"gpt-4o","metadata":{"routes":[{"target":"p:gpt-4o"},{"target":"q:gpt-4o"},{"target":"z:route"}]},"object":"model","owned_by":"gateway","permission":[]}])");

  // Without an entry for the endpoint only provider models are listed.
  config->endpoint_routing.erase("openai");
  // Left are "", "B" and "gpt-4o"; "claude-*" came from the routes alone.
  EXPECT_EQ(models::build_models_response(*config, "openai", 0).size(), 3u);
  // With nothing configured, data must still be an empty array and not null.
  auto reply = models::model_list_reply(config::GatewayConfig{}, "openai");
  EXPECT_EQ(util::dump_json(reply), R"({"data":[],"object":"list"})");
}

}  // namespace
