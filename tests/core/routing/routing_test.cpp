// Model routing: the rule order, pattern specificity, aliases, defaults and the fallback.
#include <gtest/gtest.h>

#include <random>

#include <re2/re2.h>

#include "core/config/codec.h"
#include "core/routing/routing.h"
#include "support/config_text.h"

namespace {

using routing::resolve_route;

using testkit::config_from_text;

// "provider/model" for a routed request, or the error text.
std::string route(const config::GatewayConfig& config, const util::Json& body, bool thinking = false,
                  const EndpointRef& endpoint = EndpointRef::anthropic(),
                  ApiProtocol protocol = ApiProtocol::Anthropic) {
  std::optional<std::string> model;
  if (auto m = util::get_string(body, "model")) model = std::string(*m);
  auto r = resolve_route(config, endpoint, protocol, body, model, thinking);
  return r ? r->provider_id + "/" + r->model : r.error().message;
}

util::Json body_for(const char* model) { return util::Json{{"model", model}}; }

TEST(ResolveRoute, RuleTable) {
  const std::string providers = R"("providers": [
      {"id": "p", "models": [{"id": "m1"}, {"id": "claude-sonnet-4-5-20250929"}]},
      {"id": "q", "defaultModel": "qd", "models": [{"id": "gpt-4o"}, {"id": ""}]}])";
  auto doc = [&](const std::string& anthropic, const std::string& extra = "") {
    return config_from_text("{" + providers + R"(, "endpointRouting": {"anthropic": )" + anthropic + "}" + extra + "}");
  };
  struct Case {
    std::string routing;
    const char* model;
    std::string expected;
  };
  const Case cases[] = {
      // Exact key on the trimmed model.
      {R"({"modelRoutes": {"claude-sonnet-4-5": "q:x"}})", " claude-sonnet-4-5 ", "q/x"},
      // Without the key: the untrimmed text finds no provider but its alias does.
      {R"({})", " claude-sonnet-4-5 ", "p/claude-sonnet-4-5-20250929"},
      // The more specific pattern wins whatever its place; equal specificity keeps the first.
      {R"({"modelRoutes": {"claude-sonnet-*": "q:s", "claude-*": "q:c"}})", "claude-sonnet-4-5", "q/s"},
      {R"({"modelRoutes": {"claude-*": "q:c", "claude-sonnet-*": "q:s"}})", "claude-sonnet-4-5", "q/s"},
      {R"({"modelRoutes": {"a*c": "q:first", "ab*": "q:second"}})", "abc", "q/first"},
      // A lone `*` takes every non-blank model, never a blank one.
      {R"({"modelRoutes": {"*": "q:all"}})", "anything", "q/all"},
      {R"({"modelRoutes": {"*": "q:all"}, "defaults": {"completion": "p:m1"}})", "  ", "p/m1"},
      // `*` never runs across a line feed.
      {R"({"modelRoutes": {"a*b": "q:x"}, "defaults": {"completion": "p:m1"}})", "a\nb", "p/m1"},
      {R"({"modelRoutes": {"a*b": "q:x"}})", "a--b", "q/x"},
      // P:* sends the client's own model.
      {R"({"modelRoutes": {"gpt-4o": "p:*"}})", "gpt-4o", "p/gpt-4o"},
      // P: resolves only where the provider serves the empty name.
      {R"({"modelRoutes": {"x": "q:"}})", "x", "q/"},
      {R"({"modelRoutes": {"x": "p:"}, "defaults": {"completion": "q:c"}})", "x", "q/c"},
      // A route to a missing provider goes on with the model itself, not the alias route.
      {R"({"modelRoutes": {"gpt-4o": "zz:m", "claude-sonnet-4-5-20250929": "q:alias"}})", "gpt-4o", "q/gpt-4o"},
      // The alias route only when the model itself has no route at all.
      {R"({"modelRoutes": {"claude-sonnet-4-5-20250929": "q:alias"}})", "claude-sonnet-4-5", "q/alias"},
      // Client-sent P:M reaches P even for an unlisted model.
      {R"({})", "q:unlisted", "q/unlisted"},
      {R"({})", "m1", "p/m1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(doc(c.routing), body_for(c.model)), c.expected) << c.routing << " model=" << c.model;
  }
}

TEST(ResolveRoute, DefaultsAndThresholds) {
  const std::string base = R"({"providers": [{"id": "p", "models": [{"id": "m"}]}],
      "endpointRouting": {"anthropic": {"defaults": {"longContextThreshold": 3,)";
  auto config = config_from_text(base + R"("reasoning": "p:r", "background": "p:b", "completion": "p:c"}}}})");
  // {"model": "x"} estimates 1 (string "x": 0+1); threshold 3.
  EXPECT_EQ(route(config, body_for("x")), "p/c");
  EXPECT_EQ(route(config, body_for("x"), true), "p/r");
  // Exactly the threshold does not qualify for the background default; one more does.
  util::Json at{{"model", "x"}, {"n", 1}};  // 1 + 2
  EXPECT_EQ(route(config, at), "p/c");
  util::Json above{{"model", "x"}, {"n", 1}, {"b", true}};  // 1 + 2 + 1
  EXPECT_EQ(route(config, above), "p/b");
  // Thinking without a reasoning default goes on to the next defaults.
  auto no_reasoning = config_from_text(base + R"("completion": "p:c"}}}})");
  EXPECT_EQ(route(no_reasoning, body_for("x"), true), "p/c");
  // A default P:* needs a non-blank model; otherwise it is passed over.
  auto star = config_from_text(base + R"("reasoning": "p:*", "completion": "p:c"}}}})");
  EXPECT_EQ(route(star, util::Json::object(), true), "p/c");
  EXPECT_EQ(route(star, body_for("own"), true), "p/own");
}

TEST(ResolveRoute, SectionChoiceAndFailures) {
  EXPECT_EQ(route(config_from_text(R"({"providers": []})"), body_for("m")),
            "未配置任何模型提供商，请先在 Web UI 中添加 Provider。");
  EXPECT_EQ(route(config_from_text(R"({"providers": [{"id": "p"}], "endpointRouting": {}})"), body_for("m")),
            "未找到端点路由配置");
  EXPECT_EQ(route(config_from_text(R"({"providers": [{"id": "p"}]})"), body_for("m")),
            "未找到匹配模型，请在请求中指定模型或在配置中启用回退策略。");
  EXPECT_EQ(route(config_from_text(R"({"providers": [{"id": "p"}], "enableRoutingFallback": true})"), body_for("m")),
            "未配置任何模型，请在 Web UI 中为至少一个 Provider 添加模型。");
  // The fallback takes the first provider with a default model (even "") or any model.
  EXPECT_EQ(route(config_from_text(R"({"providers": [{"id": "a"}, {"id": "b", "models": [{"id": "m1"}, {"id": "m2"}]}],
                           "enableRoutingFallback": true})"),
                  body_for("zz")),
            "b/m1");
  EXPECT_EQ(route(config_from_text(R"({"providers": [{"id": "a", "defaultModel": ""}], "enableRoutingFallback": true})"),
                  util::Json::object()),
            "a/");

  // Custom endpoints: own routing section, else endpointRouting under the id, else by dialect.
  auto config = config_from_text(R"({"providers": [{"id": "p"}],
      "endpointRouting": {"anthropic": {"defaults": {"completion": "p:ant"}},
                          "openai": {"defaults": {"completion": "p:oai"}},
                          "team": {"defaults": {"completion": "p:team"}}},
      "customEndpoints": [{"id": "own", "enabled": false, "routing": {"defaults": {"completion": "p:own"}}},
                          {"id": "team"}, {"id": "bare"}]})");
  auto custom = [&](const char* id, ApiProtocol protocol) {
    return route(config, util::Json::object(), false, EndpointRef::custom(id), protocol);
  };
  EXPECT_EQ(custom("own", ApiProtocol::OpenAiChat), "p/own");
  EXPECT_EQ(custom("team", ApiProtocol::Anthropic), "p/team");
  EXPECT_EQ(custom("bare", ApiProtocol::OpenAiResponses), "p/oai");
  EXPECT_EQ(custom("bare", ApiProtocol::Anthropic), "p/ant");
  EXPECT_EQ(route(config, util::Json::object(), false, EndpointRef::openai(), ApiProtocol::OpenAiChat), "p/oai");
}

TEST(ModelAlias, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-haiku-4-5", "claude-haiku-4-5-20251001"},
      {" Claude-Sonnet-Latest\t", "claude-sonnet-4-5-20250929"},
      {"claude-3-5-haiku-latest", "claude-3-5-haiku-20241022"},
      {"claude-3-5-sonnet-latest", "claude-3-5-sonnet-20241022"},
      {"gpt-5.1-codex-max", "gpt-5-codex"},
      {"GPT-5-CODEX", ""},
      {"gpt-5-codex", ""},
      {"gpt-4-codex", ""},
      {"", ""},
      {"claude-haiku-4-5-20251001", ""},
      // The Kelvin sign lower-cases to "k".
      {"claude-haiKu-latest", "claude-haiku-4-5-20251001"},
  };
  for (const auto& [input, alias] : cases) {
    EXPECT_EQ(routing::apply_model_alias(input).value_or(""), alias) << input;
  }
}

TEST(WildcardMatch, AgreesWithTheAnchoredPattern) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*", "", true},          {"*", "abc", true},       {"*", "a\nb", false},   {"a*", "a", true},
      {"*c", "abc", true},      {"a*c", "ac", true},      {"a*c", "abcbc", true}, {"a*c", "abcb", false},
      {"a*b*c", "abbbc", true}, {"a*b*c", "acb", false},  {"a\n*", "a\nx", true}, {"a*\n*b", "aa\nbb", true},
      {"**", "x", true},        {"a*a", "a", false},      {"x*y", "X-y", false},  {"*.*", "gpt.4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routing::wildcard_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Random short keys and models over a tiny alphabet, checked against RE2 compiling the same
// anchored pattern (escaped pieces joined by ".*", where "." skips line feeds).
TEST(WildcardMatch, AgreesWithRe2OnRandomCases) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', '\n', '*'};
  auto random_text = [&](bool stars) {
    std::string out;
    for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) {
      out.push_back(alphabet[std::uniform_int_distribution<int>(0, stars ? 3 : 2)(rng)]);
    }
    return out;
  };
  for (int trial = 0; trial < 5000; ++trial) {
    std::string key = random_text(true);
    std::string model = random_text(false);
    std::string pattern = "^";
    size_t start = 0;
    for (size_t star = key.find('*'); star != std::string::npos; star = key.find('*', start)) {
      pattern += RE2::QuoteMeta(key.substr(start, star - start)) + ".*";
      start = star + 1;
    }
    pattern += RE2::QuoteMeta(key.substr(start)) + "$";
    RE2 re(pattern);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(routing::wildcard_matches(key, model), RE2::FullMatch(model, re))
        << "key=" << util::Json(key).dump() << " model=" << util::Json(model).dump();
  }
}

TEST(EstimateTokenBudget, CountsValuesNotNames) {
  auto value = util::Json::parse(R"({"a": "abcd", "long-name": [null, true, 1, 2.5, "abcdefgh", {}]})");
  // "abcd" 2, null 0, true 1, 1 -> 2, 2.5 -> 2, "abcdefgh" 3.
  EXPECT_EQ(routing::estimate_token_budget(value), 10u);
  EXPECT_EQ(routing::estimate_token_budget(util::Json::array()), 0u);
}

}  // namespace
