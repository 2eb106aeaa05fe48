// Custom endpoints on the real server: which route and method each mounted path serves, the
// 404 and 405 refusals before any key or body, the endpoint id as key permission and counter
// name, the model list and token count, configuration changes, and the login guard around
// custom paths that share the admin prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/auth/password.h"
#include "core/auth/session.h"
#include "core/config/codec.h"
#include "core/events/event_log.h"
#include "model_routes_fixture.h"

namespace {

using namespace model_routes_test;

constexpr const char* kCustomConfig = R"({
  "providers": [{"id": "q", "baseUrl": "http://127.0.0.1:9", "defaultModel": "gpt-4o", "models": [{"id": "gpt-4o"}]}],
  "endpointRouting": {"openai": {"modelRoutes": {"fast": "q:gpt-4o"}}},
  "customEndpoints": [
    {"id": "team-a", "paths": [{"path": "team-a", "protocol": "openai-auto"}]},
    {"id": "ant", "paths": [{"path": " /ant ", "protocol": "anthropic"}]},
    {"id": "chat", "paths": [{"path": "/chat/", "protocol": "openai-chat"}]},
    {"id": "old", "path": "/old", "protocol": "openai-responses"},
    {"id": "cased", "paths": [{"path": "/cased", "protocol": "OpenAI-Chat"}]},
    {"id": "off", "enabled": false, "paths": [{"path": "/off", "protocol": "anthropic"}]},
    {"id": "shadow", "paths": [{"path": "/ant", "protocol": "anthropic"}]},
    {"id": "presets", "paths": [{"path": "/api/routing-presets", "protocol": "openai-chat"}]},
    {"id": "api-team", "paths": [{"path": "/api/team", "protocol": "openai-auto"}]}
  ]})";

std::function<void(config::GatewayConfig&)> custom_config(bool login) {
  return [login](config::GatewayConfig& config) {
    auto parsed = config::parse_config_text(kCustomConfig);
    ASSERT_TRUE(parsed);
    config.providers = parsed->providers;
    config.endpoint_routing = parsed->endpoint_routing;
    config.custom_endpoints = parsed->custom_endpoints;
    if (login) {
      auto record = auth::create_password_record("secret1");
      ASSERT_TRUE(record);
      config.web_auth = config::WebAuthConfig{true, "admin", record->hash, record->salt};
    }
  };
}

class CustomEndpoints : public ModelRoutes {
 protected:
  explicit CustomEndpoints(bool login = false) : ModelRoutes(custom_config(login)) {}

  FetchResponse send(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                     std::optional<std::string> body = std::nullopt) {
    return fetch({.url = gw.url(path), .method = method, .body = std::move(body), .headers = std::move(headers)});
  }

  void set_enabled(const std::string& id, std::optional<bool> enabled) {
    auto config = config_snapshot(gw.state());
    for (auto& endpoint : config.custom_endpoints) {
      if (endpoint.id == id) endpoint.enabled = enabled;
    }
    ASSERT_TRUE(replace_config(gw.state(), config));
  }

  std::size_t key_failure_events() {
    auto events = events::list_events(gw.state().paths->db_path, 100, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(events);
    std::size_t n = 0;
    for (const auto& event : events->events) n += event.type == "api_key_auth_failure";
    return n;
  }
};

// The model list reply with its timestamps taken out, to compare two lists.
util::Json without_created(const std::string& body) {
  auto reply = util::parse_json(body);
  EXPECT_TRUE(reply) << body;
  if (!reply) return {};
  for (auto& entry : (*reply)["data"]) entry.erase("created");
  return *reply;
}

TEST_F(CustomEndpoints, EachMountedRouteServesItsKind) {
  struct Case {
    std::string path;
    std::string endpoint;  // the id the road was handed
    ApiProtocol dialect;
  };
  const Case calls_table[] = {
      {"/team-a/v1/chat/completions", "team-a", ApiProtocol::OpenAiChat},
      {"/team-a/v1/responses", "team-a", ApiProtocol::OpenAiResponses},
      {"/ant/v1/messages", "ant", ApiProtocol::Anthropic},  // "shadow" mounts it later: the first wins
      {"/ant/v1/v1/messages", "ant", ApiProtocol::Anthropic},
      {"/chat//v1/chat/completions", "chat", ApiProtocol::OpenAiChat},  // a trailing slash doubles
      {"/old/v1/responses", "old", ApiProtocol::OpenAiResponses},        // the legacy single path
      {"/api/routing-presets/v1/chat/completions", "presets", ApiProtocol::OpenAiChat},
  };
  const std::string body = R"({"model":"fast"})";
  for (const auto& c : calls_table) {
    auto res = send("POST", c.path, {bearer(all_key)}, body);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, R"({"stand_in":true})") << c.path;
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].endpoint, EndpointRef::custom(c.endpoint)) << c.path;
    EXPECT_EQ(calls[0].client_protocol, c.dialect) << c.path;
    EXPECT_EQ(calls[0].key.id, all_id) << c.path;
    EXPECT_EQ(calls[0].body, util::Json::parse(body)) << c.path;
    EXPECT_EQ(calls[0].client_address, "127.0.0.1") << c.path;
  }

  auto count = send("POST", "/ant/v1/v1/messages/count_tokens", {bearer(all_key)}, R"({"a":"abcd"})");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.body, R"({"input_tokens":2})");
  EXPECT_EQ(count.header("content-type"), "application/json");

  auto list = send("GET", "/team-a/v1/models", {bearer(all_key)});
  EXPECT_EQ(list.status, 200);
  auto builtin = send("GET", "/v1/models", {bearer(all_key)});
  EXPECT_EQ(without_created(list.body), without_created(builtin.body));
  EXPECT_EQ(without_created(list.body)["data"].size(), 2u);  // "fast" and "gpt-4o"

  // Counted under the custom ids: every model-call body as ingress, the token count both ways,
  // the model list nowhere.
  const std::uint64_t n = body.size();
  EXPECT_EQ(ingress(gw.state()), (Bytes{7 * n + 12, {{"ant", 2 * n + 12}, {"chat", n}, {"old", n},
                                                     {"presets", n}, {"team-a", 2 * n}}}));
  EXPECT_EQ(egress(gw.state()), (Bytes{count.body.size(), {{"ant", count.body.size()}}}));
  EXPECT_TRUE(take_calls().empty());
}

// 404 and 405 come before the key check and the body read: none of these requests carries a
// key, none leaves a key-failure event, and nothing is counted.
TEST_F(CustomEndpoints, UnmountedPathsAndWrongMethodsAreRefusedBeforeTheKey) {
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"POST", "/chat/v1/chat/completions", 404},  // the mount's base ends in "/"
      {"POST", "/cased/v1/chat/completions", 404},  // protocol words are case-sensitive
      {"POST", "/off/v1/messages", 404},
      {"GET", "/ant/v1/models", 404},  // an Anthropic mount has no model list
      {"POST", "/team-a/v1/messages/count_tokens", 404},  // an OpenAI mount counts no tokens
      {"POST", "/team-a/v1/chat/completions/", 404},
      {"POST", "/Team-a/v1/chat/completions", 404},
      {"POST", "/team-a/v1/chat%2Fcompletions", 404},
      {"DELETE", "/nowhere/at/all", 404},
      {"GET", "/ant/v1/messages", 405},
      {"GET", "/ant/v1/messages/count_tokens", 405},
      {"POST", "/team-a/v1/models", 405},
      {"PUT", "/team-a/v1/chat/completions", 405},
      {"DELETE", "/team-a/v1/responses", 405},
      {"OPTIONS", "/old/v1/responses", 405},
      {"PATCH", "/ant/v1/messages", 405},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.path, {}, c.method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.status == 404 ? "not found" : "method not allowed") << c.method << " " << c.path;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.method << " " << c.path;
  }
  auto head = send("HEAD", "/team-a/v1/models");
  EXPECT_EQ(head.status, 405);

  // A wrong method is answered while the client still owes its whole body.
  testkit::RawConnection raw(gw.server().port());
  ASSERT_TRUE(raw.connected());
  raw.send("POST /team-a/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"model\":");
  std::string reply = raw.read_until("method not allowed", std::chrono::seconds(20));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 405")) << reply;

  EXPECT_EQ(key_failure_events(), 0u);
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));
  EXPECT_EQ(egress(gw.state()), (Bytes{0, {}}));
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(CustomEndpoints, KeysAreCheckedAgainstTheCustomId) {
  const auto& paths = *gw.state().paths;
  auto openai_only = api_keys::create_api_key(paths.db_path, paths.home_dir, "openai only", std::nullopt,
                                              std::vector<std::string>{"openai"}, std::nullopt, std::nullopt);
  auto team_only = api_keys::create_api_key(paths.db_path, paths.home_dir, "team only", std::nullopt,
                                            std::vector<std::string>{"team-a"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(openai_only && team_only);
  const std::string forbidden = key_refusal("endpoint_forbidden", "API key is not authorized for this endpoint");
  for (auto [method, path] : {std::pair{"POST", "/team-a/v1/chat/completions"}, std::pair{"GET", "/team-a/v1/models"},
                              std::pair{"POST", "/team-a/v1/responses"}}) {
    std::optional<std::string> body;
    if (std::string_view(method) == "POST") body = "{}";
    auto res = send(method, path, {bearer(openai_only->key)}, body);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, forbidden) << path;
    EXPECT_EQ(send(method, path, {bearer(team_only->key)}, body).status, 200) << path;
  }
  EXPECT_EQ(send("POST", "/ant/v1/messages/count_tokens", {bearer(anthropic_key)}, "{}").status, 403);
  EXPECT_EQ(send("POST", "/v1/chat/completions", {bearer(team_only->key)}, "{}").status, 403);
  auto missing = send("POST", "/ant/v1/messages", {}, "{}");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, key_refusal("invalid_api_key", "API key is required"));

  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key.id, team_only->id);
  EXPECT_EQ(calls[0].endpoint, EndpointRef::custom("team-a"));
  // Refused keys read no body: only the two accepted model calls were counted.
  EXPECT_EQ(ingress(gw.state()), (Bytes{4, {{"team-a", 4}}}));
}

TEST_F(CustomEndpoints, QueryPassesOnWithoutTakingPartInMatching) {
  ASSERT_EQ(send("POST", "/team-a/v1/responses?beta=true&x=%2F", {bearer(all_key)}, "{}").status, 200);
  ASSERT_EQ(send("POST", "/ant/v1/messages?", {bearer(all_key)}, "{}").status, 200);
  ASSERT_EQ(send("GET", "/team-a/v1/models?limit=1", {bearer(all_key)}).status, 200);
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, "beta=true&x=%2F");
  EXPECT_EQ(calls[1].query, "");
}

TEST_F(CustomEndpoints, ConfigurationChangesApplyFromTheNextRequest) {
  const std::string path = "/team-a/v1/chat/completions";
  set_enabled("team-a", false);
  EXPECT_EQ(send("POST", path, {bearer(all_key)}, "{}").status, 404);
  set_enabled("team-a", true);
  EXPECT_EQ(send("POST", path, {bearer(all_key)}, "{}").status, 200);

  // A new mount is served at once, and an earlier endpoint keeps what both mount.
  auto config = config_snapshot(gw.state());
  config::CustomEndpointConfig added;
  added.id = "late";
  added.paths = {{"/late", "anthropic"}, {"/team-a", "openai-chat"}};
  config.custom_endpoints.push_back(added);
  ASSERT_TRUE(replace_config(gw.state(), config));
  EXPECT_EQ(send("POST", "/late/v1/messages", {bearer(all_key)}, "{}").status, 200);
  EXPECT_EQ(send("POST", path, {bearer(all_key)}, "{}").status, 200);
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].endpoint, EndpointRef::custom("late"));
  EXPECT_EQ(calls[2].endpoint, EndpointRef::custom("team-a"));
}

class CustomEndpointsWithLogin : public CustomEndpoints {
 protected:
  CustomEndpointsWithLogin() : CustomEndpoints(true) {}

  // The status line of a request sent byte for byte (a client library would tidy the path).
  std::string raw_status(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {}) {
    testkit::RawConnection raw(gw.server().port());
    EXPECT_TRUE(raw.connected());
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    raw.send(request + "Content-Length: 0\r\n\r\n");
    std::string reply = raw.read_until_close(std::chrono::seconds(20));
    return reply.substr(0, reply.find("\r\n"));
  }
};

TEST_F(CustomEndpointsWithLogin, CustomPathsPassAndAdminRoutesStayGuarded) {
  // Custom paths need no login, under /api/ too when no fixed route serves them.
  EXPECT_EQ(send("POST", "/team-a/v1/chat/completions", {bearer(all_key)}, "{}").status, 200);
  EXPECT_EQ(send("GET", "/api/team/v1/models", {bearer(all_key)}).status, 200);
  EXPECT_EQ(send("POST", "/api/routing-presets/v1/chat/completions", {bearer(all_key)}, "{}").status, 200);
  EXPECT_EQ(send("PUT", "/api/team/v1/responses").status, 405);
  EXPECT_EQ(send("GET", "/api/keys").status, 401);

  // "/api/routing-presets/v1/models" is the model list of the mount at /api/routing-presets,
  // and also the fixed route deleting preset "models" of endpoint "v1": the fixed route wins,
  // so it needs the login whatever the method.
  for (const char* method : {"DELETE", "GET", "POST"}) {
    auto res = send(method, "/api/routing-presets/v1/models", {bearer(all_key)});
    EXPECT_EQ(res.status, 401) << method;
    EXPECT_EQ(res.body, R"({"error":"Authentication required"})") << method;
  }
  auto session = gw.state().sessions->issue_session("admin");
  const std::string cookie = "Cookie: qora_session=" + session.token;
  EXPECT_NE(send("DELETE", "/api/routing-presets/v1/models", {cookie}).status, 401);

  // A disabled endpoint's path under /api/ is guarded again.
  set_enabled("api-team", false);
  EXPECT_EQ(send("GET", "/api/team/v1/models", {bearer(all_key)}).status, 401);
  EXPECT_EQ(send("GET", "/api/team/v1/models", {bearer(all_key), cookie}).status, 404);
  EXPECT_EQ(take_calls().size(), 2u);
}

// Other spellings of a guarded route reach no admin handler: the middleware, the router and
// the fallback all see the same raw path, so each is either refused by the login guard or
// answered 404 by the fallback.
TEST_F(CustomEndpointsWithLogin, NoOtherSpellingReachesAGuardedHandler) {
  const std::string key = bearer(all_key);
  struct Case {
    std::string method;
    std::string target;
    std::string status;
  };
  const Case cases[] = {
      {"GET", "/api/keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api/%6Beys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api/keys/../keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api//keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api/team/../keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api/team/v1/models/../../../keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/api/team/v1/models/%2E%2E/%2E%2E/%2E%2E/keys", "HTTP/1.1 401 Unauthorized"},
      {"GET", "/team-a/../api/keys", "HTTP/1.1 404 Not Found"},
      {"GET", "/team-a/v1/../../api/keys", "HTTP/1.1 404 Not Found"},
      {"GET", "/%61pi/keys", "HTTP/1.1 404 Not Found"},
      {"GET", "/API/keys", "HTTP/1.1 404 Not Found"},
      {"DELETE", "/api/routing-presets/v1/%6Dodels", "HTTP/1.1 401 Unauthorized"},
      {"DELETE", "/api/routing-presets/./v1/models", "HTTP/1.1 401 Unauthorized"},
      {"DELETE", "/api/routing-presets/v1/models/../models", "HTTP/1.1 401 Unauthorized"},
      {"POST", "/api/team/v1/../../config", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(c.method, c.target, {key}), c.status) << c.method << " " << c.target;
  EXPECT_TRUE(take_calls().empty());
}

}  // namespace
