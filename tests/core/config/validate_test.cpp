// The checks before start-up and before a save, the listener selectors and the web copy.
#include <gtest/gtest.h>

#include "core/config/codec.h"
#include "core/config/types.h"

namespace {

using config::GatewayConfig;

// Parses small configuration texts and compares what the resulting GatewayConfig answers with a
// fixed expectation. The validation tables go through save_check, which flattens the result of the
// save check into one string, so a row is just a text and its answer. The selector tests instead
// call effective_http, effective_https or sanitize_for_web on the parsed value. Since the parser
// runs first, the values it fills in for missing members are under test too. A text that does not
// parse is recorded as a failure, and a default config takes its place so the test can go on.
GatewayConfig read(const std::string& text) {
  auto r = config::parse_config_text(text);
  // EXPECT and not ASSERT: a fatal assertion leaves with a bare return, which a function returning
  // a value cannot do.
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : GatewayConfig{};
}

// Gives the ok marker when the config may be saved, else the message alone. A failure must also
// have an empty cause list, so an error that gained causes fails here even if its message still
// matches.
std::string save_check(const std::string& text) {
  auto r = read(text).validate_for_save();
  if (r) return "<ok>";
  EXPECT_TRUE(r.error().causes.empty());
  return r.error().message;
}

TEST(ConfigValidate, ListenerAndProviderChecks) {
  const char* cases[][2] = {
      {R"({"http": {"enabled": false}, "https": {"enabled": true}})", "<ok>"},
      {R"({"http": null, "https": {"enabled": true, "keyPath": "", "certPath": ""}})", "<ok>"},
      {R"({"http": null, "https": null})", "至少需要启用 HTTP 或 HTTPS 协议"},
      {R"({"http": {"enabled": false}, "https": {"enabled": false}})", "至少需要启用 HTTP 或 HTTPS 协议"},
      // The listener is checked before any provider.
      {R"({"http": null, "https": null, "providers": [{"id": ""}]})", "至少需要启用 HTTP 或 HTTPS 协议"},
      {R"({"providers": [{}]})", "Provider ID 不能为空"},
      {R"({"providers": [{"id": " \t\u00a0"}]})", "Provider ID 不能为空"},
      {R"({"providers": [{"id": "a"}, {"id": "b"}, {"id": "\u3000b "}]})", "Provider ID 重复: b"},
      {R"({"providers": [{"id": "Ab"}, {"id": "ab"}]})", "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_check(c[0]), c[1]) << c[0];
    // The start-up check gives the same answer for these.
    auto r = read(c[0]).validate();
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c[1]) << c[0];
  }
}

// A target is split at its first colon and the part before it is trimmed, then looked up among the
// trimmed provider ids. So "q:m:extra" names q and matches the id " q ", " P :m" names P and
// misses p because case counts, and "  :m" names nothing. A target with no colon is accepted
// without a lookup.
TEST(ConfigValidate, RouteTargetsMustNameAProvider) {
  const std::string providers = R"("providers": [{"id": "p"}, {"id": " q "}])";
  auto doc = [&](const std::string& rest) { return "{" + providers + ", " + rest + "}"; };
  // The two messages quote differently: an empty provider shows the target as written, spaces
  // included, while an unknown one shows the trimmed provider id. Endpoint ids and route keys in
  // the path are never trimmed, hence the odd gaps around c and k.
  const std::pair<std::string, std::string> cases[] = {
      {doc(R"("defaults": {"completion": "no-colon-model"})"), "<ok>"},
      {doc(R"("defaults": {"completion": " p :m", "reasoning": "q:m:extra"})"), "<ok>"},
      {doc(R"("defaults": {"completion": ":m"})"), "defaults.completion 的路由目标 provider 不能为空: :m"},
      {doc(R"("defaults": {"reasoning": "  :m"})"), "defaults.reasoning 的路由目标 provider 不能为空:   :m"},
      {doc(R"("defaults": {"background": " P :m"})"), "defaults.background 的路由目标引用了不存在的 Provider: P"},
      {doc(R"("modelRoutes": {"a": "p:x", "*": "r:x:y"})"), "modelRoutes.* 的路由目标引用了不存在的 Provider: r"},
      {doc(R"("endpointRouting": {"openai": {"defaults": {"background": "x:m"}}})"),
       "endpointRouting.openai.defaults.background 的路由目标引用了不存在的 Provider: x"},
      {doc(R"("endpointRouting": {"anthropic": {"modelRoutes": {"claude-*": ":m"}}})"),
       "endpointRouting.anthropic.modelRoutes.claude-* 的路由目标 provider 不能为空: :m"},
      {doc(R"("customEndpoints": [{"id": "c1"}, {"id": "c2", "routing": {"defaults": {"completion": "z:m"}}}])"),
       "customEndpoints.c2.routing.defaults.completion 的路由目标引用了不存在的 Provider: z"},
      {doc(R"("customEndpoints": [{"id": " c ", "routing": {"modelRoutes": {" k ": "z:m"}}}])"),
       "customEndpoints. c .routing.modelRoutes. k  的路由目标引用了不存在的 Provider: z"},
      // Saved presets are not checked.
      {doc(R"("routingPresets": {"anthropic": [{"modelRoutes": {"a": "zz:m"}}]},
              "customEndpoints": [{"routingPresets": [{"modelRoutes": {"a": "zz:m"}}]}])"),
       "<ok>"},
      // Order: top-level defaults, top-level routes, endpointRouting, custom endpoints.
      {doc(R"("customEndpoints": [{"id": "c", "routing": {"defaults": {"completion": "c:m"}}}],
              "endpointRouting": {"openai": {"modelRoutes": {"m": "e:m"}}},
              "modelRoutes": {"m": "r:m"}, "defaults": {"background": "d:m", "completion": "p:m"})"),
       "defaults.background 的路由目标引用了不存在的 Provider: d"},
      {doc(R"("customEndpoints": [{"id": "c", "routing": {"defaults": {"completion": "c:m"}}}],
              "endpointRouting": {"openai": {"modelRoutes": {"m": "e:m"}}}, "modelRoutes": {"m": "r:m"})"),
       "modelRoutes.m 的路由目标引用了不存在的 Provider: r"},
      {doc(R"("customEndpoints": [{"id": "c", "routing": {"defaults": {"completion": "c:m"}}}],
              "endpointRouting": {"openai": {"defaults": {"completion": "p:m"}, "modelRoutes": {"m": "e:m"}}})"),
       "endpointRouting.openai.modelRoutes.m 的路由目标引用了不存在的 Provider: e"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(save_check(text), message) << text;

  // With no providers every target with a colon fails; the start-up check ignores targets.
  GatewayConfig none = read(R"({"modelRoutes": {"m": "p:m"}})");
  // No listener is named here either, so the default http section is what lets the check get as
  // far as the routes.
  EXPECT_EQ(none.validate_for_save().error().message, "modelRoutes.m 的路由目标引用了不存在的 Provider: p");
  EXPECT_TRUE(none.validate());
}

TEST(ConfigValidate, ProviderIdsAreTrimmed) {
  GatewayConfig c = read(R"({"providers": [{"id": " a"}, {"id": "b\n"}]})");
  auto ids = GatewayConfig::validate_provider_ids(c.providers);
  // Fatal, because the lines below dereference ids.
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"a", "b"}));
  // The id set from the first check is the input of the second. This config has no routes, so
  // there is nothing to look up.
  EXPECT_TRUE(c.validate_route_provider_references(*ids));
}

TEST(ConfigSelectors, EffectiveHttp) {
  struct Case {
    const char* text;
    std::optional<config::HttpConfig> expected;
  };
  const Case cases[] = {
      {"{}", config::HttpConfig{true, 4100, "127.0.0.1"}},
      {R"({"http": {}})", config::HttpConfig{true, 4100, "127.0.0.1"}},
      {R"({"http": {"host": null, "port": 0}})", config::HttpConfig{true, 0, std::nullopt}},
      {R"({"http": {"host": ""}})", config::HttpConfig{true, 4100, ""}},
      {R"({"http": {"enabled": false, "port": 9000}})", std::nullopt},
      {R"({"http": null})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).effective_http(), c.expected) << c.text;
}

TEST(ConfigSelectors, EffectiveHttps) {
  struct Case {
    const char* text;
    bool started;
  };
  // The section is returned only when it is enabled and has both paths. Paths are not trimmed,
  // unlike provider ids, so a single space counts as a path.
  const Case cases[] = {
      {"{}", false},
      {R"({"https": null})", false},
      {R"({"https": {"enabled": false, "keyPath": "k", "certPath": "c"}})", false},
      {R"({"https": {"enabled": true}})", false},
      {R"({"https": {"enabled": true, "certPath": "c"}})", false},
      {R"({"https": {"enabled": true, "keyPath": "k"}})", false},
      {R"({"https": {"enabled": true, "keyPath": " ", "certPath": " "}})", true},
      {R"({"https": {"enabled": true, "keyPath": "k", "certPath": "c", "caPath": "ca", "host": null}})", true},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the returned section is compared with the config's own below.
    GatewayConfig config = read(c.text);
    auto https = config.effective_https();
    EXPECT_EQ(https.has_value(), c.started) << c.text;
    if (https) {
      EXPECT_EQ(*https, *config.https) << c.text;  // the whole section, caPath included
    }
  }
  // An enabled section without paths passes validation; the selector is what skips it.
  EXPECT_TRUE(read(R"({"http": null, "https": {"enabled": true, "certPath": "c"}})").validate_for_save());
}

TEST(ConfigSelectors, WebCopyDropsOnlyThePasswordRecord) {
  GatewayConfig c = read(R"({
    "webAuth": {"enabled": true, "username": "admin", "passwordHash": "h", "passwordSalt": "s"},
    "providers": [{"id": "p", "apiKey": "sk-secret"}]
  })");
  GatewayConfig web = c.sanitize_for_web();
  EXPECT_TRUE(web.web_auth->enabled);
  EXPECT_EQ(web.web_auth->username, "admin");
  EXPECT_FALSE(web.web_auth->password_hash);
  EXPECT_FALSE(web.web_auth->password_salt);
  EXPECT_EQ(web.providers[0].api_key, "sk-secret");
  // Puts the password record back so that the comparison covers all the other members. It has to
  // come after the checks for the missing hash and salt, which it would undo.
  web.web_auth = c.web_auth;
  EXPECT_EQ(web, c);  // nothing else differs
  // Needed besides the comparison above: web_auth was just copied from c, so the two would be
  // equal even if c had lost its hash.
  EXPECT_EQ(c.web_auth->password_hash, "h");  // the source is untouched

  GatewayConfig without = read(R"({"webAuth": null})");
  // With no web_auth to strip, the copy must not create one.
  EXPECT_FALSE(without.sanitize_for_web().web_auth);
}

}  // namespace
