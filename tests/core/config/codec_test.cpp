// Reading and writing configuration records: the golden default file, the reading rules
// (missing keys, nulls, unknown and repeated keys, number widths, the array form), route-map
// order from text and from a request body, and the three written forms.
#include <gtest/gtest.h>

#include "core/config/codec.h"
#include "core/config/source_json.h"
#include "support/files.h"
#include "core/util/json.h"

namespace {

using config::GatewayConfig;

// An EXPECT is used because ASSERT macros work only in functions returning void. After a failed
// write the caller gets an empty string, and its own comparison then runs on that.
std::string pretty(const GatewayConfig& config) {
  auto text = config::to_pretty_json(config);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// Success is turned into the text "<accepted>", so one string comparison covers both outcomes and
// a wrongly accepted input shows up plainly in the failure output.
std::string error_of(std::string_view text) {
  auto r = config::parse_config_text(text);
  if (r) return "<accepted>";
  return r.error().message;
}

// Keys come out in the map's own iteration order, which is what the route order tests compare.
std::vector<std::string> route_keys(const config::RouteMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, target] : map) keys.push_back(key);
  return keys;
}

TEST(ConfigCodec, DefaultDocumentIsTheGoldenFile) {
  EXPECT_EQ(pretty(GatewayConfig{}), testkit::read_fixture("fixtures/default_config.json"));
}

TEST(ConfigCodec, EmptyOrUnknownOnlyObjectsReadAsTheDefault) {
  // Key names must match exactly. "Port" and "body_limit" are unknown keys, and "HTTP": null does
  // not unset the `http` section, as the exact key would.
  for (const char* text : {"{}", " \n\t{ }\r\n",
                           R"({"unknown": [1, {"deep": null}], "Port": 1, "body_limit": 5, "HTTP": null})"}) {
    auto r = config::parse_config_text(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(*r, GatewayConfig{}) << text;
    EXPECT_EQ(pretty(*r), testkit::read_fixture("fixtures/default_config.json")) << text;
  }
}

TEST(ConfigCodec, RichFixtureRoundTripsByteForByte) {
  std::string text = testkit::read_fixture("fixtures/rich_config.json");
  auto r = config::parse_config_text(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(pretty(*r), text);

  const GatewayConfig& c = *r;
  // In ascending order "*" would come first, so this list shows that the order of the file is
  // kept.
  EXPECT_EQ(route_keys(c.model_routes), (std::vector<std::string>{"claude-opus-*", "claude-*", "*"}));
  EXPECT_EQ(c.providers.at(0).extra_headers.size(), 3u);
  EXPECT_EQ(c.providers.at(0).api_key, "sk-zeta-\"quoted\"\\slash");
  // The extreme 64-bit values here and below would lose digits if numbers passed through a double.
  EXPECT_EQ(c.custom_endpoints.at(0).routing_presets.at(0).created_at, INT64_MIN);
  EXPECT_EQ(c.defaults.long_context_threshold, UINT64_MAX);
  // The literal is split because a hex escape takes as many hex digits as follow. In "\x01ctl" the
  // "c" would become part of the escape.
  EXPECT_EQ(c.web_auth->password_hash, std::string("hash\x01" "ctl"));
  // A missing key would read as false, and a missing `host` as its default, so an empty optional
  // here comes from an explicit null in the file.
  EXPECT_FALSE(c.enable_routing_fallback.has_value());
  EXPECT_FALSE(c.http->host.has_value());

  // A copy is equal and independent; written twice the text is the same.
  GatewayConfig copy = c.clone();
  EXPECT_EQ(copy, c);
  // The change is made inside a nested map. If the copy shared its inner records with `c`, both
  // would change and the next comparison would still find them equal.
  copy.endpoint_routing.at("anthropic").model_routes.insert_or_assign("new", "x:y");
  EXPECT_NE(copy, c);
  EXPECT_EQ(pretty(c), pretty(c));
}

TEST(ConfigCodec, CompactAndGenericForms) {
  auto r = config::parse_config_text(testkit::read_fixture("fixtures/rich_config.json"));
  ASSERT_TRUE(r);
  // The compact form admin replies carry: same members, same order, no white space (the
  // pretty text re-dumped compactly).
  const std::string compact = util::dump_json(config::to_ordered_json(*r));
  auto reparsed = util::parse_ordered_json(testkit::read_fixture("fixtures/rich_config.json"));
  ASSERT_TRUE(reparsed);
  // Both texts come from the same file, one through the configuration records and one straight
  // from its JSON, so a member that the records drop, add or reorder shows up as a difference.
  EXPECT_EQ(compact, reparsed->dump());

  // A generic value has ascending keys everywhere, route maps included.
  util::Json generic = config::to_json_value(*r);
  std::vector<std::string> keys;
  for (auto it = generic["modelRoutes"].begin(); it != generic["modelRoutes"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"*", "claude-*", "claude-opus-*"}));
  EXPECT_EQ(generic.begin().key(), "bodyLimit");
  EXPECT_EQ(generic["requestLogging"], true);

  // requestLogging / responseLogging are left out of every form while unset.
  GatewayConfig plain;
  EXPECT_FALSE(config::to_json_value(plain).contains("requestLogging"));
  // "Logging" is part of both key names, so one search covers the two.
  EXPECT_EQ(util::dump_json(config::to_ordered_json(plain)).find("Logging"), std::string::npos);
}

TEST(ConfigCodec, EmptySectionsAreWrittenWithEveryKey) {
  auto r = config::parse_config_text(
      R"({"providers":[{}],"customEndpoints":[{}],"endpointRouting":{"x":{"validation":{},"compatibility":{}}},)"
      R"("http":{},"https":{},"webAuth":{}})");
  ASSERT_TRUE(r) << r.error().message;
  // Unset optional fields are written as null and empty lists and maps as [] and {}, so the key
  // set does not depend on what the input held.
  EXPECT_EQ(util::dump_json(config::to_ordered_json(r->providers.at(0))),
            R"({"id":"","label":"","baseUrl":"","apiKey":null,"authMode":null,"defaultModel":null,)"
            R"("nonStreamViaStream":null,"models":[],"extraHeaders":{},"type":null})");
  EXPECT_EQ(util::dump_json(config::to_ordered_json(r->custom_endpoints.at(0))),
            R"({"id":"","label":"","deletable":null,"paths":[],"path":null,"protocol":null,)"
            R"("enabled":null,"routing":null,"routingPresets":[]})");
  // Objects that were given empty are filled with their own defaults, such as mode "off" and a
  // threshold of 60000.
  EXPECT_EQ(util::dump_json(config::to_ordered_json(r->endpoint_routing.at("x"))),
            R"({"defaults":{"completion":null,"reasoning":null,"background":null,"longContextThreshold":60000},)"
            R"("modelRoutes":{},"validation":{"mode":"off","allowExperimentalBlocks":null},)"
            R"("compatibility":{"enabled":false}})");
  // An empty object gives a section that is present and holds its defaults, while null would leave
  // the section unset.
  EXPECT_EQ(r->http, config::HttpConfig{});
  EXPECT_EQ(r->https, config::HttpsConfig{});
  EXPECT_EQ(r->web_auth, config::WebAuthConfig{});
  // A present endpointRouting replaces the default map rather than adding to it.
  EXPECT_EQ(r->endpoint_routing.size(), 1u);
}

TEST(ConfigCodec, RepeatedRecordKeyIsRefusedWithItsPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The position is that of the opening quote of the second key, and a repeat is refused even when
  // both values are equal. List indexes in the key path start at 0. In the last case each Chinese
  // character counts as one column, giving 16, where counting their three bytes each would give
  // 20.
  const Case cases[] = {
      {"{\n  \"port\": 1,\n  \"port\": 1\n}", "duplicate field `port` at line 3 column 3 (key path: port)"},
      {"{\"http\": {\"host\": \"a\",\n \"enabled\": true, \"host\": \"a\"}}",
       "duplicate field `host` at line 2 column 19 (key path: http.host)"},
      {"{\"providers\": [{}, {\"models\": [{\"id\": \"x\", \"id\": \"y\"}]}]}",
       "duplicate field `id` at line 1 column 44 (key path: providers[1].models[0].id)"},
      // Columns count characters, not bytes.
      {"{\"host\": \"主机\", \"host\": \"x\"}", "duplicate field `host` at line 1 column 16 (key path: host)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  // Through a JSON value (the admin update) the last of two equal keys counts.
  auto value = util::parse_ordered_json(R"({"port": 1, "port": 2})");
  ASSERT_TRUE(value);
  auto r = config::config_from_json(*value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 2);
}

TEST(ConfigCodec, RepeatedMapKeysKeepTheLastValue) {
  // Record fields refuse a repeat, but unknown keys and the keys of maps may occur again.
  auto r = config::parse_config_text(R"({
    "unknownTwice": 1, "unknownTwice": 2,
    "modelRoutes": {"a": "p:x", "b": "p:y", "a": "p:z"},
    "routingPresets": {"openai": [{"name": "first"}], "openai": [{"name": "second"}]},
    "providers": [{"id": "p", "extraHeaders": {"X-A": "1", "x-a": "2", "X-A": "3"}}]
  })");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model_routes, (config::RouteMap{{"a", "p:z"}, {"b", "p:y"}}));
  // The second "openai" list replaces the first. Had the two been joined, element 0 would be
  // "first".
  EXPECT_EQ(r->routing_presets.at("openai").at(0).name, "second");
  // Header names are compared as written, so "X-A" and "x-a" stay two entries and only the exact
  // repeat overwrites.
  EXPECT_EQ(r->providers.at(0).extra_headers,
            (std::map<std::string, std::string>{{"X-A", "3"}, {"x-a", "2"}}));
}

TEST(ConfigCodec, NumberWidths) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The target field sets the range: 65535 fits `port`, 65536 does not. A number of the right kind
  // but out of range is an "invalid value", anything else an "invalid type". A fraction or
  // exponent makes a number floating point even if it is whole, so 1e3 and 60000.0 are refused.
  // Messages repeat the number as it was written, while -0 is accepted for an unsigned field.
  const Case cases[] = {
      {R"({"port": 0})", ""},
      {R"({"port": 65535})", ""},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"port": 1e3})", "invalid type: floating point `1e3`, expected u16"},
      {R"({"port": "80"})", "invalid type: string \"80\", expected u16"},
      {R"({"port": true})", "invalid type: boolean `true`, expected u16"},
      {R"({"http": {"port": 65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"logRetentionDays": 4294967295})", ""},
      {R"({"logRetentionDays": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"logExportTimeoutSeconds": -0})", ""},
      {R"({"bodyLimit": 0})", ""},
      {R"({"bodyLimit": 18446744073709551615})", ""},
      {R"({"bodyLimit": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"defaults": {"longContextThreshold": 0}})", ""},
      {R"({"defaults": {"longContextThreshold": 60000.0}})",
       "invalid type: floating point `60000.0`, expected u64"},
      {R"({"defaults": {"longContextThreshold": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"routingPresets": {"x": [{"createdAt": -9223372036854775808}]}})", ""},
      {R"({"routingPresets": {"x": [{"createdAt": 9223372036854775807}]}})", ""},
      {R"({"routingPresets": {"x": [{"createdAt": 9223372036854775808}]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"routingPresets": {"x": [{"createdAt": -9223372036854775809}]}})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"routingPresets": {"x": [{"createdAt": 1E2}]}})", "invalid type: floating point `1E2`, expected i64"},
      {R"({"routingPresets": {"x": [{"createdAt": "5"}]}})", "invalid type: string \"5\", expected i64"},
  };
  for (const auto& c : cases) {
    std::string message = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(message, "<accepted>") << c.text;
    } else {
      // Only the start is compared, because the position and key path follow in the full message.
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.text << " -> " << message;
    }
  }
  // Accepted limits must also arrive unchanged: the largest u64 is not clamped, and port 0 is kept
  // as a value rather than treated as unset.
  auto big = config::parse_config_text(R"({"bodyLimit": 18446744073709551615, "port": 0})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body_limit, UINT64_MAX);
  EXPECT_EQ(big->port, 0);
}

TEST(ConfigCodec, NullsUnsetOptionalKeysAndRefuseTheOthers) {
  // Null is accepted only where a field is optional. Lists, maps, plain strings and booleans
  // refuse it at every depth, map values included. The "[1]" case names HttpConfig because a
  // top-level array is read by position, and its first element is the `http` section.
  const char* refused[][2] = {
      {R"({"providers": null})", "invalid type: null, expected a sequence"},
      {R"({"defaults": null})", "invalid type: null, expected struct DefaultsConfig"},
      {R"({"modelRoutes": null})", "invalid type: null, expected a map"},
      {R"({"endpointRouting": null})", "invalid type: null, expected a map"},
      {R"({"customEndpoints": null})", "invalid type: null, expected a sequence"},
      {R"({"routingPresets": null})", "invalid type: null, expected a map"},
      {R"({"routingPresets": {"openai": null}})", "invalid type: null, expected a sequence"},
      {R"({"http": {"enabled": null}})", "invalid type: null, expected a boolean"},
      {R"({"https": {"keyPath": null}})", "invalid type: null, expected a string"},
      {R"({"providers": [{"label": null}]})", "invalid type: null, expected a string"},
      {R"({"providers": [{"models": [{"id": null}]}]})", "invalid type: null, expected a string"},
      {R"({"providers": [{"extraHeaders": {"a": 1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"modelRoutes": {"a": null}})", "invalid type: null, expected a string"},
      {R"({"modelRoutes": {"a": {}}})", "invalid type: map, expected a string"},
      {R"({"endpointRouting": {"x": {"validation": {"mode": null}}}})", "invalid type: null, expected a string"},
      {R"({"customEndpoints": ["x"]})", "invalid type: string \"x\", expected struct CustomEndpointConfig"},
      {R"({"customEndpoints": [{"paths": [{"path": null}]}]})", "invalid type: null, expected a string"},
      {R"({"customEndpoints": [{"enabled": "yes"}]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"providers": [7]})", "invalid type: integer `7`, expected struct ProviderConfig"},
      {R"([1])", "invalid type: integer `1`, expected struct HttpConfig"},
      {R"("text")", "invalid type: string \"text\", expected struct GatewayConfig"},
  };
  for (const auto& c : refused) {
    std::string message = error_of(c[0]);
    // The table holds only the start of each message, and the position and key path after it are
    // ignored.
    EXPECT_EQ(message.substr(0, std::strlen(c[1])), c[1]) << c[0] << " -> " << message;
  }

  auto r = config::parse_config_text(R"({
    "http": null, "webAuth": null, "enableRoutingFallback": null, "bodyLimit": null, "logLevel": null,
    "providers": [{"id": "p", "apiKey": null, "models": [{"id": "m", "label": null}]}],
    "customEndpoints": [{"path": null, "protocol": null, "routing": null, "deletable": null}],
    "defaults": {"completion": null}
  })");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->http);
  EXPECT_FALSE(r->web_auth);
  EXPECT_FALSE(r->enable_routing_fallback);
  EXPECT_FALSE(r->body_limit);
  EXPECT_FALSE(r->providers[0].api_key);
  EXPECT_FALSE(r->providers[0].models[0].label);
  // Unset values are written back as explicit nulls. If the keys were left out instead, the next
  // read would take the defaults, and a switched-off `http` section would come back.
  auto out = util::parse_ordered_json(pretty(*r));
  ASSERT_TRUE(out);
  EXPECT_TRUE((*out)["http"].is_null());
  EXPECT_TRUE((*out)["enableRoutingFallback"].is_null());
  EXPECT_TRUE((*out)["webAuth"].is_null());
  // A missing enableRoutingFallback is false and written as false.
  EXPECT_EQ(util::parse_ordered_json(pretty(GatewayConfig{}))->at("enableRoutingFallback"), false);
}

TEST(ConfigCodec, ErrorsNameLineColumnAndKeyPath) {
  // For a wrong type the position is the first character of the value, here the 5 in column 24 of
  // the fourth line, while a repeated key is reported at the key.
  EXPECT_EQ(error_of("{\n  \"providers\": [\n    {\"id\": \"a\"},\n    {\"models\": [{\"id\": 5}]}\n  ]\n}"),
            "invalid type: integer `5`, expected a string at line 4 column 24 (key path: providers[1].models[0].id)");
  EXPECT_EQ(error_of(R"({"endpointRouting": {"openai": {"defaults": null}}})"),
            "invalid type: null, expected struct DefaultsConfig at line 1 column 45 "
            "(key path: endpointRouting.openai.defaults)");
  // Syntax errors carry a position too.
  EXPECT_EQ(error_of(""), "EOF while parsing a value at line 1 column 1");
  // The column is that of the closing brace, where a key was expected after the comma.
  EXPECT_EQ(error_of("{\"port\": 1,}"), "key must be a string at line 1 column 12");
  // The blank after the object is skipped, so the position is that of the "x".
  EXPECT_EQ(error_of("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(error_of("{}{}"), "trailing characters at line 1 column 3");
  // A leading byte order mark is not skipped and counts as an unexpected character.
  EXPECT_EQ(error_of("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  // The column points at the bad byte itself: the string opens in column 10, "a" is 11 and 0xFF is
  // 12.
  EXPECT_EQ(error_of("{\"host\": \"a\xff\"}"), "invalid UTF-8 at line 1 column 12");
  EXPECT_EQ(error_of("{\"host\": \"\\ud800\"}"), "lone leading surrogate in hex escape at line 1 column 11");
  EXPECT_EQ(error_of("{\"host\": \"a\nb\"}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12");
  // A number may not start with a zero followed by another digit, and the column is that of the
  // second digit.
  EXPECT_EQ(error_of("{\"port\": 01}"), "invalid number at line 1 column 11");
  // Trailing JSON white space is fine.
  EXPECT_EQ(error_of("{}\n\r\t "), "<accepted>");
  // Escapes are decoded, surrogate pairs included.
  auto r = config::parse_config_text(R"({"host": "\u4e3b\ud83d\ude00\n\/"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->host, "主\xF0\x9F\x98\x80\n/");
}

TEST(ConfigCodec, DeepNestingIsRefusedWithoutCrashing) {
  // One depth is just past the limit. The other is so deep that a reader recursing without a limit
  // could run out of stack.
  for (size_t depth : {129u, 100000u}) {
    // The brackets sit under an unknown key, so values that are skipped count towards the limit as
    // well.
    std::string text = "{\"unknown\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_NE(error_of(text).find("recursion limit exceeded"), std::string::npos) << depth;
  }
  // 127 arrays inside the outer object make 128 levels, which are still accepted.
  std::string ok = "{\"unknown\": " + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(error_of(ok), "<accepted>");

  util::OrderedJson deep = util::OrderedJson::array();
  // array() makes the wrapping explicit, since a bare {deep} could be taken as a copy and add no
  // level. The loop ends with 201 nested arrays.
  for (int i = 0; i < 200; ++i) deep = util::OrderedJson::array({deep});
  util::OrderedJson doc = {{"unknown", deep}};
  // No text is parsed on this path, so the conversion from a JSON value has to enforce the limit
  // itself.
  auto r = config::config_from_json(doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(ConfigCodec, RouteMapsKeepTheSendersOrder) {
  // Each route map lists its keys out of ascending order, for example "2" before "1", so a sorting
  // container anywhere on the way would be noticed.
  const char* text = R"({
    "modelRoutes": {"claude-*": "a:1", "*": "a:2"},
    "endpointRouting": {"anthropic": {"modelRoutes": {"z": "a:z", "claude-*": "a:c", "*": "a:all"}}},
    "customEndpoints": [{"id": "c", "routing": {"modelRoutes": {"m-*": "a:m", "*": "a:x"}},
                         "routingPresets": [{"name": "p", "modelRoutes": {"y": "a:y", "b": "a:b"}}]}],
    "routingPresets": {"openai": [{"modelRoutes": {"2": "a", "1": "b"}}]}
  })";
  // From the file's text...
  auto from_text = config::parse_config_text(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  // ...and from a request body read as a JSON value: a catch-all "*" must not jump ahead.
  auto body = util::parse_ordered_json(text);
  ASSERT_TRUE(body);
  auto from_value = config::config_from_json(*body);
  ASSERT_TRUE(from_value) << from_value.error().message;
  // Both ways of reading must give the same order at every place that holds a route map: top
  // level, endpoint routing, custom endpoints and presets.
  for (const GatewayConfig* c : {&*from_text, &*from_value}) {
    EXPECT_EQ(route_keys(c->model_routes), (std::vector<std::string>{"claude-*", "*"}));
    EXPECT_EQ(route_keys(c->endpoint_routing.at("anthropic").model_routes),
              (std::vector<std::string>{"z", "claude-*", "*"}));
    EXPECT_EQ(route_keys(c->custom_endpoints.at(0).routing->model_routes), (std::vector<std::string>{"m-*", "*"}));
    EXPECT_EQ(route_keys(c->custom_endpoints.at(0).routing_presets.at(0).model_routes),
              (std::vector<std::string>{"y", "b"}));
    EXPECT_EQ(route_keys(c->routing_presets.at("openai").at(0).model_routes), (std::vector<std::string>{"2", "1"}));
  }
  EXPECT_EQ(*from_text, *from_value);
  // The saved text keeps that order too.
  EXPECT_LT(pretty(*from_value).find("\"claude-*\""), pretty(*from_value).find("\"*\""));
}

TEST(ConfigCodec, ArrayFormReadsValuesInKeyOrder) {
  // Array elements fill the fields in key order, and a short array leaves the remaining fields at
  // their defaults. [false, 81] sets `enabled` and `port` and keeps the host 127.0.0.1.
  auto r = config::parse_config_text(R"({
    "defaults": ["p:m"],
    "providers": [["only-id"]],
    "customEndpoints": [{"paths": [["/base", "anthropic"], []]}],
    "endpointRouting": {"a": {"validation": []}},
    "http": [false, 81]
  })");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->defaults.completion, "p:m");
  EXPECT_FALSE(r->defaults.reasoning);
  EXPECT_EQ(r->defaults.long_context_threshold, 60000u);
  EXPECT_EQ(r->providers.at(0).id, "only-id");
  EXPECT_EQ(r->providers.at(0).models.size(), 0u);
  EXPECT_EQ(r->custom_endpoints.at(0).paths.at(0), (config::EndpointPathConfig{"/base", "anthropic"}));
  // An empty array is a record with nothing set, not an error.
  EXPECT_EQ(r->custom_endpoints.at(0).paths.at(1), config::EndpointPathConfig{});
  EXPECT_EQ(r->endpoint_routing.at("a").validation->mode, "off");
  EXPECT_EQ(r->http, (config::HttpConfig{false, 81, "127.0.0.1"}));

  // Surplus elements are refused rather than dropped, and the column is that of the inner array's
  // opening bracket.
  EXPECT_EQ(error_of(R"({"customEndpoints": [{"paths": [["/b", "anthropic", "extra"]]}]})"),
            "invalid length 3, expected struct EndpointPathConfig with at most 2 elements at line 1 column 33 "
            "(key path: customEndpoints[0].paths[0])");
  // The key path gives the field's name even though the input held only a position.
  EXPECT_EQ(error_of(R"({"http": [null]})"),
            "invalid type: null, expected a boolean at line 1 column 11 (key path: http.enabled)");
}

TEST(ConfigCodec, SingleRecordsFromRequestValues) {
  auto value = util::parse_ordered_json(R"({"modelRoutes": {"b": "p:b", "a": "p:a"}, "validation": {"mode": 3}})");
  ASSERT_TRUE(value);
  // The second argument is the root of the key path in messages. A JSON value has no text
  // position, so the error carries no line or column.
  auto routing = config::record_from_json<config::EndpointRoutingConfig>(*value, "routing");
  ASSERT_FALSE(routing);
  EXPECT_EQ(routing.error().message,
            "invalid type: integer `3`, expected a string (key path: routing.validation.mode)");

  (*value)["validation"]["mode"] = "claude-code";
  // With only the bad mode corrected, the same value is accepted and its routes keep the order
  // "b", "a".
  routing = config::record_from_json<config::EndpointRoutingConfig>(*value, "routing");
  ASSERT_TRUE(routing);
  EXPECT_EQ(route_keys(routing->model_routes), (std::vector<std::string>{"b", "a"}));

  // A list can be the record itself, and the index then follows the root name directly, as in
  // paths[1].
  auto paths = config::record_from_json<std::vector<config::EndpointPathConfig>>(
      *util::parse_ordered_json(R"([{"path": "/x", "protocol": "anthropic"}, {"path": 1}])"), "paths");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message, "invalid type: integer `1`, expected a string (key path: paths[1].path)");
}

TEST(ConfigCodec, WritingRefusesInvalidUtf8InsteadOfAlteringIt) {
  GatewayConfig c;
  // The byte 0xFF never occurs in valid UTF-8. Writing has to fail, because putting a replacement
  // character in its place would change the stored value without notice.
  c.log_level = std::string("bad\xff");
  auto text = config::to_pretty_json(c);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().message.empty());
}

TEST(ConfigCodec, WrittenTextEscapesControlCharactersOnly) {
  GatewayConfig c;
  // A hex escape ends at the first character that is not a hex digit, so the space after \x7f
  // keeps it apart from what follows.
  c.log_level = std::string("\"\\\b\f\n\r\t\x01\x1f\x7f 中文/");
  auto text = config::to_pretty_json(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("logLevel": "\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"( 中文/")"), std::string::npos) << *text;
  auto back = config::parse_config_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

}  // namespace
