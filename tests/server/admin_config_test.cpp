// The admin configuration routes through the real server: decoding refusals, the whole
// configuration, custom endpoints, routing presets, serialised changes and the cross-site rule.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "admin_support.h"
#include "core/auth/session.h"
#include "core/config/codec.h"

namespace {

using admin_test::call;
using admin_test::config_file;
using admin_test::memory_as_file;
using testkit::TestGateway;

using testkit::kNoStore;
// Prefix of the 422 replies, where the JSON is well formed but does not fit the record; text that
// fails to parse gets 400 with another prefix. It is a plain C string, so each use wraps it in
// std::string before adding the rest with +.
const char* kDeserialize = "Failed to deserialize the JSON body into the target type: ";

// Sends every case to one gateway and compares the configuration file only once, at the end. A
// case that wrongly got through would therefore show up in that last check as well as in its own
// status check.
TEST(AdminConventions, RefusalsBeforeTheHandler) {
  TestGateway gw;
  const std::string before = config_file(gw);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
    std::string reply;
  };
  // The columns count from 1 and point at the first character of the offending token. In {"label":
  // 5} the 5 is character 11; in the nine-element array the ninth element stands at 2 * 9 = 18. An
  // array is read as a record by position, so its length must match the field count, and too many
  // elements give 400 where too few give 422. The 20-digit key id does not fit a signed 64-bit
  // integer. %FF can never occur in UTF-8, and %C3 opens a two-byte sequence that nothing
  // completes.
  const Case cases[] = {
      // A fixed record route.
      {"POST", "/api/custom-endpoints", R"({"id":"a"})", {"Content-Type: text/plain; charset=utf-8"}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/custom-endpoints", "{", {}, 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 2"},
      {"POST", "/api/custom-endpoints", R"({"label": 5})", {}, 422,
       std::string(kDeserialize) + "label: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"POST", "/api/custom-endpoints", R"({"paths": [{"path": null, "protocol": "anthropic"}]})", {}, 422,
       std::string(kDeserialize) + "paths[0].path: invalid type: null, expected a string at line 1 column 21"},
      {"POST", "/api/custom-endpoints", R"({"id": "a", "label": "b", "id": "c"})", {}, 422,
       std::string(kDeserialize) + "duplicate field `id` at line 1 column 27"},
      {"POST", "/api/custom-endpoints", R"(["a", "b"])", {}, 422,
       std::string(kDeserialize) + "invalid length 2, expected struct CustomEndpointBody with 8 elements at line 1 column 1"},
      {"POST", "/api/custom-endpoints", "[1,2,3,4,5,6,7,8,9]", {}, 400,
       "Failed to parse the request body as JSON: invalid length 9, expected fewer elements in array at line 1 column 18"},
      {"POST", "/api/routing-presets/openai", "[]", {}, 422,
       std::string(kDeserialize) + "invalid length 0, expected struct PresetNameBody with 1 elements at line 1 column 1"},
      // A JSON value route.
      {"PUT", "/api/config", "{}", {"Content-Type: text/html"}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"PUT", "/api/config", "{]", {}, 400, ""},
      // Path parameters.
      {"GET", "/api/keys/abc/reveal", std::nullopt, {}, 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"GET", "/api/keys/99999999999999999999/reveal", std::nullopt, {}, 400,
       "Invalid URL: Cannot parse `99999999999999999999` to a `i64`"},
      {"GET", "/api/keys/%FF/reveal", std::nullopt, {}, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"DELETE", "/api/custom-endpoints/%C3", std::nullopt, {}, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"DELETE", "/api/routing-presets/openai/%FF", std::nullopt, {}, 400, "Invalid URL: Invalid UTF-8 in `name`"},
      // A method the path does not serve.
      {"DELETE", "/api/config", std::nullopt, {}, 405, ""},
  };
  for (const auto& c : cases) {
    auto res = call(gw, c.method, c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("");
    // An empty reply on a 400 row means that only the prefix is compared, because the parser's
    // detail is left open. The 405 row has an empty reply too but goes to the other branch, which
    // demands a really empty body.
    if (c.status == 400 && c.reply.empty()) {
      EXPECT_TRUE(res.body.starts_with("Failed to parse the request body as JSON: ")) << res.body;
    } else {
      EXPECT_EQ(res.body, c.reply) << c.method << " " << c.path << " " << c.body.value_or("");
    }
    // These refusals are plain text, unlike the JSON error objects the handlers send. The 405
    // answer has no body, so its content type is not checked.
    if (c.status != 405) {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.path;
    }
    EXPECT_EQ(res.header("cache-control"), kNoStore) << c.path;
  }
  // A JSON subtype with parameters is accepted; the handler's own check answers.
  auto vendor = testkit::fetch({.url = gw.url("/api/custom-endpoints"), .method = "POST", .body = "{}",
                                  .headers = {"Content-Type: application/vnd.qora+json; charset=utf-8"}});
  // The status alone would not tell a decoding refusal from the handler's answer, since both can
  // be 400. The JSON error object in the body shows that the content type was accepted and the
  // handler ran.
  EXPECT_EQ(vendor.status, 400);
  EXPECT_EQ(vendor.body, R"({"error":"Invalid endpoint id"})");
  EXPECT_EQ(config_file(gw), before);
}

// Checks the body limit from both sides with a valid creation request that is padded to the exact
// size.
TEST(AdminConventions, BodyOfTwoMebibytesIsReadOneMoreByteIsNot) {
  TestGateway gw;
  const std::string head = R"({"id":"big","label":"Big","path":"/big","protocol":"anthropic","pad":")";
  // The limit is 2 * 1024 * 1024 = 2097152 bytes. The filler is that number less the head and less
  // the two closing characters, the quote and the brace, so the total comes out exact however long
  // the head is.
  std::string body = head + std::string(2097152 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 2097152u);
  auto passed = call(gw, "POST", "/api/custom-endpoints", body);
  EXPECT_EQ(passed.status, 200) << passed.body.substr(0, 200);
  // The extra byte goes inside the pad string, so the JSON stays valid and length is the only new
  // reason to refuse. The id "big" exists by now, so a body that slipped past the limit would not
  // get 413 but fail as a duplicate.
  body.insert(head.size(), "y");
  auto refused = call(gw, "POST", "/api/custom-endpoints", body);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(AdminConfig, ReadsShowTheWebSafeConfiguration) {
  TestGateway gw([](config::GatewayConfig& c) {
    // The first value is the enabled flag. With login off, the reads below need no session cookie,
    // while the stored hash and salt are still there to be hidden from the replies.
    c.web_auth = config::WebAuthConfig{false, "admin", "hash", "salt"};
    config::ProviderConfig provider;
    provider.id = "p";
    provider.label = "P";
    provider.base_url = "https://p.example";
    provider.api_key = "sk-plain";
    provider.models.push_back({"m", std::nullopt, true});
    c.providers.push_back(provider);
    // The routes are deliberately out of alphabetical order. Had a* come first, stored order and
    // sorted order would look the same and the check on modelRoutes could not tell them apart.
    c.model_routes = config::RouteMap{{"z*", "p:z"}, {"a*", "p:a"}};
  });
  auto config = call(gw, "GET", "/api/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("content-type"), "application/json");
  EXPECT_EQ(config.header("cache-control"), kNoStore);
  EXPECT_TRUE(config.body.starts_with(R"({"http":{"enabled":true,"port":4100,"host":"127.0.0.1"},"https":{)"))
      << config.body;
  // Declaration order throughout, route maps in stored order, the password record hidden.
  EXPECT_NE(config.body.find(R"("providers":[{"id":"p","label":"P","baseUrl":"https://p.example","apiKey":"sk-plain","authMode":null,"defaultModel":null,"nonStreamViaStream":null,"models":[{"id":"m","label":null,"nonStreamViaStream":true}],"extraHeaders":{},"type":null}])"),
            std::string::npos)
      << config.body;
  EXPECT_NE(config.body.find(R"("modelRoutes":{"z*":"p:z","a*":"p:a"})"), std::string::npos);
  EXPECT_TRUE(config.body.ends_with(
      R"("bodyLimit":10485760,"webAuth":{"enabled":false,"username":"admin","passwordHash":null,"passwordSalt":null}})"))
      << config.body;

  auto info = call(gw, "GET", "/api/config/info");
  // The path goes through a JSON value so that dump() adds the quotes and escapes characters such
  // as backslashes. Joining the raw path into the expected text would break on such paths.
  util::OrderedJson path = gw.state().paths->config_path.string();
  EXPECT_EQ(info.body, R"({"config":)" + config.body + R"(,"path":)" + path.dump() + "}");

  auto providers = call(gw, "GET", "/api/providers");
  EXPECT_EQ(providers.body,
            R"([{"id":"p","label":"P","baseUrl":"https://p.example","apiKey":"sk-plain","authMode":null,"defaultModel":null,"nonStreamViaStream":null,"models":[{"id":"m","label":null,"nonStreamViaStream":true}],"extraHeaders":{},"type":null}])");
}

// Follows one configuration through a round trip, refused replacements, a reset and the removal of
// login. The steps build on each other: the requests carry the cookie as long as login may be on,
// and the last one goes without it because the step before turned login off.
TEST(AdminConfig, ReplaceKeepsLoginAndRefusesWithoutChange) {
  TestGateway gw([](config::GatewayConfig& c) {
    c.web_auth = config::WebAuthConfig{true, "admin", "hash", "salt"};
    c.log_retention_days = 7;
  });
  // The session is issued straight from the session store, as the hash and salt here are
  // placeholder text that no login request is tried against.
  auto session = gw.state().sessions->issue_session("admin");
  const std::string cookie = "Cookie: qora_session=" + session.token;

  // The UI's round trip: what GET gives, PUT back, keeps the password record and the session.
  auto read = call(gw, "GET", "/api/config", std::nullopt, {cookie});
  ASSERT_EQ(read.status, 200);
  // The body being put back carries null for passwordHash and passwordSalt, since GET hides them.
  // The handler must take these nulls as "keep what is stored"; otherwise a plain save from the UI
  // would wipe the password.
  auto put = call(gw, "PUT", "/api/config", read.body, {cookie});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"success":true})");
  // Memory is read directly here because GET would show null for the hash and salt whether they
  // survived or not.
  EXPECT_EQ(config_snapshot(gw.state()).web_auth, (config::WebAuthConfig{true, "admin", "hash", "salt"}));
  EXPECT_EQ(call(gw, "GET", "/api/config", std::nullopt, {cookie}).status, 200);
  EXPECT_EQ(config_file(gw), memory_as_file(gw));

  // Refused replacements leave the file byte for byte and memory as they were.
  const std::string before = config_file(gw);
  // The first two bodies decode but break a rule of the configuration, so their exact message is
  // expected. The last two cannot be decoded into a configuration at all; their empty reply means
  // that only the common prefix is compared.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"http": {"enabled": false}})", R"({"error":"至少需要启用 HTTP 或 HTTPS 协议"})"},
      {R"({"modelRoutes": {"m": "ghost:m"}})", R"({"error":"modelRoutes.m 的路由目标引用了不存在的 Provider: ghost"})"},
      {R"({"port": "x"})", ""},
      {R"("text")", ""},
  };
  for (const auto& [body, reply] : refusals) {
    auto res = call(gw, "PUT", "/api/config", body, {cookie});
    EXPECT_EQ(res.status, 400) << body;
    if (reply.empty()) {
      EXPECT_TRUE(res.body.starts_with(R"({"error":"Invalid config payload: )")) << res.body;
    } else {
      EXPECT_EQ(res.body, reply);
    }
    EXPECT_EQ(config_file(gw), before) << body;
    // File and memory can both be compared with the same text because they were shown to be equal
    // just before it was read. A replacement that changed memory first and was refused later would
    // fail here even with the file intact.
    EXPECT_EQ(memory_as_file(gw), before) << body;
  }

  // An empty object resets everything but the login settings.
  EXPECT_EQ(call(gw, "PUT", "/api/config", "{}", {cookie}).status, 200);
  // A default-constructed configuration is the yardstick, so the log retention of 7 days set at
  // the start must be gone too. Only the login settings are copied into it by hand.
  config::GatewayConfig expected;
  expected.web_auth = config::WebAuthConfig{true, "admin", "hash", "salt"};
  EXPECT_EQ(config_snapshot(gw.state()), expected);
  EXPECT_EQ(config_file(gw), memory_as_file(gw));

  // Only `enabled` false: login off, name and password record kept; null removes them.
  EXPECT_EQ(call(gw, "PUT", "/api/config", R"({"webAuth": {"enabled": false}})", {cookie}).status, 200);
  // The body names neither user nor password, so both must come from the stored record. From here
  // on requests pass without a cookie.
  EXPECT_EQ(config_snapshot(gw.state()).web_auth, (config::WebAuthConfig{false, "admin", "hash", "salt"}));
  EXPECT_EQ(call(gw, "PUT", "/api/config", R"({"webAuth": null})").status, 200);
  EXPECT_FALSE(config_snapshot(gw.state()).web_auth);
}

// Runs the same route list twice, first without and then with a session, so a route added to the
// list is checked both ways. Routes that are not listed here are not covered.
TEST(AdminConfig, LoginGuardsEveryRoute) {
  TestGateway gw([](config::GatewayConfig& c) { c.web_auth = config::WebAuthConfig{true, "admin", "hash", "salt"}; });
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/config"},           {"PUT", "/api/config"},
      {"GET", "/api/config/info"},      {"GET", "/api/providers"},
      {"GET", "/api/custom-endpoints"}, {"POST", "/api/custom-endpoints"},
      {"PUT", "/api/custom-endpoints/x"}, {"DELETE", "/api/custom-endpoints/x"},
      {"POST", "/api/routing-presets/openai"}, {"POST", "/api/routing-presets/openai/apply"},
      {"DELETE", "/api/routing-presets/openai/x"}, {"GET", "/api/keys"},
      {"POST", "/api/keys"},            {"PATCH", "/api/keys/1"},
      {"DELETE", "/api/keys/1"},        {"GET", "/api/keys/1/reveal"},
  };
  const std::string before = config_file(gw);
  for (const auto& [method, path] : routes) {
    // One body is sent to every route, whatever its method. The paths also name records that do
    // not exist, such as endpoint x, so a 401 here shows that login is checked before the record
    // is looked up.
    auto res = call(gw, method, path, std::string(R"({"name":"x"})"));
    EXPECT_EQ(res.status, 401) << method << " " << path;
    EXPECT_EQ(res.body, R"({"error":"Authentication required"})");
    EXPECT_EQ(res.header("cache-control"), kNoStore);
    EXPECT_EQ(res.header("pragma"), "no-cache");
    EXPECT_EQ(res.header("expires"), "0");
  }
  EXPECT_EQ(config_file(gw), before);
  // With a live session every route reaches its handler (and login stays on throughout).
  auto session = gw.state().sessions->issue_session("admin");
  for (const auto& [method, path] : routes) {
    auto res = call(gw, method, path, std::string(R"({"name":"x"})"), {"Cookie: qora_session=" + session.token});
    // The statuses differ from route to route, since many of these requests fail in the handler
    // for their own reasons. What counts is that none is 401 and that the reply is JSON, which the
    // plain-text decoding refusals are not.
    EXPECT_NE(res.status, 401) << method << " " << path;
    EXPECT_EQ(res.header("content-type"), "application/json") << method << " " << path << " " << res.body;
  }
}

// "createdAt" values depend on the clock; they are replaced before comparing.
std::string without_times(std::string text) {
  const std::string key = R"("createdAt":)";
  // The key itself stays in the text, so the search resumes one character past its start to avoid
  // finding it again for ever. For example, "createdAt":1234 becomes "createdAt":0. If no digit
  // follows the key, the 0 is inserted in front of what is there, so a null time would not pass as
  // a number.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t digits = at + key.size();
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(digits, end - digits, "0");
  }
  return text;
}

// Runs a fixed list of requests against one gateway, each relying on the state the earlier ones
// left. Moving, adding or removing a step can change the expected replies of later steps and the
// final checks.
TEST(AdminEndpointsAndPresets, OneSessionOfChanges) {
  TestGateway gw([](config::GatewayConfig& c) {
    config::ProviderConfig provider;
    provider.id = "p";
    provider.label = "P";
    provider.base_url = "https://p.example";
    c.providers.push_back(provider);
    c.model_routes = config::RouteMap{{"top", "p:top"}};
    // With no routing stored per endpoint, the preset saved for anthropic is expected to take the
    // global route "top", while the one saved for openai comes out empty. Default entries left in
    // place could hide that difference.
    c.endpoint_routing.clear();
    // This endpoint uses the single path and protocol form instead of the paths list. It is there
    // so that new endpoints are also checked for clashes against that form.
    config::CustomEndpointConfig legacy;
    legacy.id = "legacy";
    legacy.label = "Legacy";
    legacy.path = "/old";
    legacy.protocol = "anthropic";
    c.custom_endpoints.push_back(legacy);
  });
  struct Step {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    std::string reply;
  };
  // The reply for "team" as created below, with its keys sorted. The sent path, a no-break space
  // then "Team/ ", becomes "/Team/": trimmed, given a leading slash, its trailing slash kept. A
  // null deletable turns into true, and the unsent threshold is filled in with 60000.
  const std::string team =
      R"({"deletable":true,"enabled":true,"id":"team","label":"Team","path":null,"paths":[{"path":"/Team/","protocol":"openai-auto"}],"protocol":null,"routing":{"compatibility":null,"defaults":{"background":null,"completion":null,"longContextThreshold":60000,"reasoning":null},"modelRoutes":{"a*":"p:a","z*":"p:z"},"validation":null},"routingPresets":[]})";
  // Some rows fix the order of checks: an unknown endpoint gives 404 before its empty label is
  // noticed, and a blank preset name is reported before an unsupported endpoint. Others fix how
  // names compare. Endpoint ids are case-sensitive, so "team" and "Team" coexist. Creating a
  // preset ignores case, so "FAST" clashes with "Fast". Applying ignores case for "team" but not
  // for anthropic, where "top" misses "Top". Deleting neither trims nor folds the name. The id in
  // an update body is ignored, so "Team" keeps its id.
  const Step steps[] = {
      {"POST", "/api/custom-endpoints", R"({"label": "x"})", 400, R"({"error":"Invalid endpoint id"})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x"})", 400, R"({"error":"Invalid endpoint label"})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "paths": [], "path": "/p", "protocol": "anthropic"})",
       400, R"({"error":"paths must be a non-empty array"})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "protocol": "anthropic"})", 400,
       R"({"error":"Must provide either \"paths\" array or \"path\" and \"protocol\""})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "paths": [{"path": "\u3000", "protocol": "anthropic"}]})",
       400, R"({"error":"Invalid path in paths array"})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "paths": [{"path": "/p"}]})", 400,
       R"({"error":"Invalid protocol \"\""})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "path": "/p", "protocol": "Anthropic"})", 400,
       R"({"error":"Invalid protocol \"Anthropic\""})"},
      {"POST", "/api/custom-endpoints", R"({"id": " legacy ", "label": "x", "path": "/p", "protocol": "anthropic"})", 409,
       R"({"error":"Endpoint with this id already exists"})"},
      {"POST", "/api/custom-endpoints", R"({"id": "x", "label": "x", "path": "old", "protocol": "openai-chat"})", 409,
       R"({"error":"Path \"/old\" already exists"})"},
      {"POST", "/api/custom-endpoints",
       R"({"id": "x", "label": "x", "path": "/x", "protocol": "anthropic", "routing": {"modelRoutes": {"m": "ghost:m"}}})",
       400, R"({"error":"customEndpoints.x.routing.modelRoutes.m 的路由目标引用了不存在的 Provider: ghost"})"},
      // Created: trimmed, a slash put in front (white space of any script removed), route
      // order kept in the file and sorted in the reply.
      {"POST", "/api/custom-endpoints",
       "{\"id\": \" team \", \"label\": \"Team\", \"paths\": [{\"path\": \"\\u00a0Team/ \", \"protocol\": \"openai-auto\"}], "
       "\"routing\": {\"modelRoutes\": {\"z*\": \"p:z\", \"a*\": \"p:a\"}}, \"deletable\": null}",
       200, R"({"endpoint":)" + team + R"(,"success":true})"},
      {"POST", "/api/custom-endpoints", R"({"id": "Team", "label": "T2", "path": "/t2", "protocol": "anthropic", "deletable": false})",
       200, ""},
      {"PUT", "/api/custom-endpoints/nope", R"({"label": ""})", 404, R"({"error":"Endpoint not found"})"},
      {"PUT", "/api/custom-endpoints/Team", R"({"label": " "})", 400, R"({"error":"Invalid endpoint label"})"},
      {"PUT", "/api/custom-endpoints/Team", R"({"protocol": "anthropic"})", 400, R"({"error":"Invalid path/protocol update"})"},
      {"PUT", "/api/custom-endpoints/Team", R"({"paths": [{"path": "/y", "protocol": "Anthropic"}]})", 400,
       R"({"error":"Invalid path or protocol"})"},
      {"PUT", "/api/custom-endpoints/Team", R"({"path": "/Team/", "protocol": "anthropic"})", 409,
       R"({"error":"Path \"/Team/\" already in use by another endpoint"})"},
      {"DELETE", "/api/custom-endpoints/Team", std::nullopt, 403, R"({"error":"This endpoint cannot be deleted"})"},
      {"PUT", "/api/custom-endpoints/Team", R"({"deletable": true, "id": "renamed"})", 200, ""},
      {"DELETE", "/api/custom-endpoints/Team", std::nullopt, 200, R"({"success":true})"},
      {"DELETE", "/api/custom-endpoints/Team", std::nullopt, 404, R"({"error":"Endpoint not found"})"},
      // Presets.
      {"POST", "/api/routing-presets/OpenAI", R"({"name": "x"})", 400, R"({"error":"Unsupported endpoint"})"},
      {"POST", "/api/routing-presets/OpenAI", R"({"name": " "})", 400, R"({"error":"Preset name is required"})"},
      {"POST", "/api/routing-presets/team", R"({"name": " Fast "})", 200,
       R"({"presets":[{"createdAt":0,"modelRoutes":{"a*":"p:a","z*":"p:z"},"name":"Fast"}],"success":true})"},
      {"POST", "/api/routing-presets/team", R"(["FAST"])", 409, R"({"error":"Preset name already exists"})"},
      {"POST", "/api/routing-presets/team", R"({"name": "beta"})", 200, ""},
      {"POST", "/api/routing-presets/anthropic", R"({"name": "Top"})", 200,
       R"({"presets":[{"createdAt":0,"modelRoutes":{"top":"p:top"},"name":"Top"}],"success":true})"},
      {"POST", "/api/routing-presets/openai", R"({"name": "Empty"})", 200,
       R"({"presets":[{"createdAt":0,"modelRoutes":{},"name":"Empty"}],"success":true})"},
      {"POST", "/api/routing-presets/anthropic/apply", R"({"name": "top"})", 404, R"({"error":"Preset not found"})"},
      {"POST", "/api/routing-presets/team/apply", R"({"name": " fast"})", 200, ""},
      {"POST", "/api/routing-presets/openai/apply", R"({"name": "Empty"})", 200, ""},
      {"DELETE", "/api/routing-presets/team/%20Fast", std::nullopt, 404, R"({"error":"Preset not found"})"},
      {"DELETE", "/api/routing-presets/team/Fast", std::nullopt, 200,
       R"({"presets":[{"createdAt":0,"modelRoutes":{"a*":"p:a","z*":"p:z"},"name":"beta"}],"success":true})"},
      {"DELETE", "/api/routing-presets/openai/Empty", std::nullopt, 200, R"({"presets":[],"success":true})"},
      {"DELETE", "/api/routing-presets/nope/Empty", std::nullopt, 400, R"({"error":"Unsupported endpoint"})"},
  };
  for (const auto& step : steps) {
    // Taken anew for each step, because successful steps change the file and a refusal must be
    // compared with the state just before it.
    const std::string before = config_file(gw);
    auto res = call(gw, step.method, step.path, step.body);
    const std::string what = step.method + " " + step.path + " " + step.body.value_or("");
    EXPECT_EQ(res.status, step.status) << what << " -> " << res.body;
    // An empty reply means that only the status, the content type and the stored state are checked
    // for this step.
    if (!step.reply.empty()) {
      EXPECT_EQ(without_times(res.body), step.reply) << what;
    }
    EXPECT_EQ(res.header("content-type"), "application/json") << what;
    if (step.status == 200) {
      EXPECT_EQ(config_file(gw), memory_as_file(gw)) << what;
    } else {
      EXPECT_EQ(config_file(gw), before) << what;
      EXPECT_EQ(memory_as_file(gw), before) << what;
    }
  }

  // The stored state: the file keeps the sender's route order, the replies sort it.
  const std::string file = config_file(gw);
  EXPECT_LT(file.find(R"("z*": "p:z")"), file.find(R"("a*": "p:a")")) << file;
  const config::GatewayConfig stored = config_snapshot(gw.state());
  // "Team" was created and deleted again, which leaves "legacy" from the setup and then "team", in
  // order of creation. The index 1 below relies on that order.
  ASSERT_EQ(stored.custom_endpoints.size(), 2u);
  const auto& endpoint = stored.custom_endpoints[1];
  EXPECT_EQ(endpoint.routing->model_routes, (config::RouteMap{{"z*", "p:z"}, {"a*", "p:a"}}));
  // The entry for openai exists only because the empty preset was applied to it; at() would throw
  // if applying had stored nothing. Likewise, deleting the last preset must leave an empty list
  // under openai, not remove the entry.
  EXPECT_EQ(stored.endpoint_routing.at("openai").model_routes, config::RouteMap{});
  EXPECT_EQ(stored.routing_presets.at("openai").size(), 0u);

  // Cuts the empty preset list and the closing brace, 20 characters, off the end of the creation
  // reply and puts the remaining preset in their place. This works only while routingPresets is
  // the last key. The rest must match, so applying "fast" left the other routing fields as they
  // were.
  const std::string team_now = team.substr(0, team.size() - std::string(R"("routingPresets":[]})").size()) +
                               R"("routingPresets":[{"createdAt":0,"modelRoutes":{"a*":"p:a","z*":"p:z"},"name":"beta"}]})";
  auto list = call(gw, "GET", "/api/custom-endpoints");
  EXPECT_EQ(without_times(list.body),
            R"({"endpoints":[{"deletable":null,"enabled":null,"id":"legacy","label":"Legacy","path":"/old","paths":[],"protocol":"anthropic","routing":null,"routingPresets":[]},)" +
                team_now + "]}");
}

TEST(AdminEndpointsAndPresets, OverlappingChangesAreAllKept) {
  TestGateway gw;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // Appending from the threads would be a data race.
  std::vector<long> statuses(50);
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Everything
    // else is captured by reference, which holds because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, i] {
      std::string body = R"({"id":"e)" + std::to_string(i) + R"(","label":"E","path":"/e)" + std::to_string(i) +
                         R"(","protocol":"anthropic"})";
      statuses[static_cast<size_t>(i)] = call(gw, "POST", "/api/custom-endpoints", body).status;
    });
  }
  for (auto& t : threads) t.join();
  // The vector is used again below, and joining a thread that was already joined would throw.
  threads.clear();
  for (long status : statuses) EXPECT_EQ(status, 200);
  // Each creation reads the configuration, adds one endpoint and stores the result. If two
  // overlapped, the later one would overwrite the earlier and fewer than 50 would be left, even
  // though every reply said 200.
  EXPECT_EQ(config_snapshot(gw.state()).custom_endpoints.size(), 50u);
  auto from_file = config::parse_config_text(config_file(gw));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->custom_endpoints.size(), 50u);

  // Whole replacements built from what GET gives: the file always ends equal to memory.
  auto read = util::parse_ordered_json(call(gw, "GET", "/api/config").body);
  ASSERT_TRUE(read);
  for (int i = 0; i < 20; ++i) {
    util::OrderedJson body = *read;
    // Each body gets a different retention, 1 to 20, so the competing replacements are
    // distinguishable. Which one lands last is open, so the test asks only that file and memory
    // agree on the winner.
    body["logRetentionDays"] = i + 1;
    threads.emplace_back([&gw, text = body.dump()] { EXPECT_EQ(call(gw, "PUT", "/api/config", text).status, 200); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(config_file(gw), memory_as_file(gw));
  EXPECT_EQ(config_snapshot(gw.state()).custom_endpoints.size(), 50u);
}

// Here the overlapping changes all land inside the same endpoint record, so losing one would leave
// the endpoint count right and show only in its preset list.
TEST(AdminEndpointsAndPresets, ConcurrentPresetCreatesAllSurvive) {
  TestGateway gw([](config::GatewayConfig& c) {
    config::CustomEndpointConfig endpoint;
    endpoint.id = "c";
    endpoint.label = "C";
    endpoint.paths.push_back({"/c", "anthropic"});
    c.custom_endpoints.push_back(endpoint);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      auto res = call(gw, "POST", "/api/routing-presets/c", R"({"name":"p)" + std::to_string(i) + R"("})");
      EXPECT_EQ(res.status, 200) << res.body;
    });
  }
  for (auto& t : threads) t.join();
  // The names p0 to p19 are distinct, so none may be refused as a duplicate and all 20 must be
  // present.
  EXPECT_EQ(config_snapshot(gw.state()).custom_endpoints[0].routing_presets.size(), 20u);
  EXPECT_EQ(config_file(gw), memory_as_file(gw));
}

TEST(AdminConventions, CrossSitePostsAreRefused) {
  TestGateway gw;
  const std::string port = gw.url("").substr(gw.url("").rfind(':') + 1);
  const std::string body = R"({"id":"x","label":"x","path":"/x","protocol":"anthropic"})";
  const std::string before = config_file(gw);
  // Sec-Fetch-Site decides when it is present, so same-site is refused even with a matching
  // Origin. Without it, Origin must match host and port: another port fails, and so does
  // localhost, although it usually leads to the same machine as 127.0.0.1.
  const std::vector<std::string> refused[] = {
      {"Sec-Fetch-Site: cross-site"},
      {"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:" + port},
      {"Origin: null"},
      {"Origin: http://evil.example"},
      {"Origin: http://127.0.0.1:1"},
      {"Origin: http://localhost:" + port},
  };
  for (const auto& headers : refused) {
    auto res = call(gw, "POST", "/api/custom-endpoints", body, headers);
    EXPECT_EQ(res.status, 403) << headers[0];
    EXPECT_EQ(res.body, R"({"error":"Cross-origin request refused"})");
    EXPECT_EQ(res.header("cache-control"), kNoStore);
  }
  EXPECT_EQ(config_file(gw), before);
  // The gateway has no key 1 set up, so a 403 shows that the refusal comes before the key is
  // looked up.
  EXPECT_EQ(call(gw, "DELETE", "/api/keys/1", std::nullopt, {"Origin: http://evil.example"}).status, 403);
  // Reads, and requests of the UI's own pages and of clients without browser headers, pass.
  EXPECT_EQ(call(gw, "GET", "/api/config", std::nullopt, {"Sec-Fetch-Site: cross-site"}).status, 200);
  // The first row is the reverse of the refused same-site one: Sec-Fetch-Site says same-origin, so
  // the foreign Origin is not held against it. The upper-case scheme must match too, as schemes
  // ignore case.
  const std::vector<std::string> allowed[] = {
      {"Sec-Fetch-Site: same-origin", "Origin: http://evil.example"},
      {"Sec-Fetch-Site: none"},
      {"Origin: http://127.0.0.1:" + port},
      {"Origin: HTTP://127.0.0.1:" + port},
      {},
  };
  // Numbers the ids and paths, since these requests succeed and a repeated id or path would give
  // 409.
  int n = 0;
  for (const auto& headers : allowed) {
    std::string b = R"({"id":"ok)" + std::to_string(n) + R"(","label":"x","path":"/ok)" + std::to_string(n) +
                    R"(","protocol":"anthropic"})";
    ++n;
    // The last row has no headers, so taking headers[0] for the failure message without the check
    // would read past the end.
    EXPECT_EQ(call(gw, "POST", "/api/custom-endpoints", b, headers).status, 200) << (headers.empty() ? "" : headers[0]);
  }
  // A custom endpoint mounted under /api/ is a client path, not an admin one.
  ASSERT_EQ(call(gw, "POST", "/api/custom-endpoints",
                 std::string(R"({"id":"mine","label":"m","path":"/api/mine","protocol":"anthropic"})")).status,
            200);
  // The admin rule (which refuses same-site pages too) does not apply there; the model
  // routes' own rule, which refuses other sites in the client's dialect, does.
  EXPECT_NE(call(gw, "POST", "/api/mine/v1/messages", std::string("{}"), {"Sec-Fetch-Site: same-site"}).status, 403);
  auto model_refusal = call(gw, "POST", "/api/mine/v1/messages", std::string("{}"), {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(model_refusal.status, 403);
  // The endpoint speaks the anthropic protocol, so the refusal has that protocol's error shape, an
  // outer type "error" around an error object, and not the flat error text of the admin routes.
  EXPECT_EQ(model_refusal.body,
            R"({"error":{"message":"Cross-origin request refused","type":"permission_error"},"type":"error"})");
}

}  // namespace
