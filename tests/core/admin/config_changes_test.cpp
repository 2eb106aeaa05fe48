// Admin configuration edits: custom endpoints, routing presets and the whole update.
#include <gtest/gtest.h>

#include "core/admin/config_changes.h"
#include "core/config/codec.h"
#include "core/config/source_json.h"
#include "support/config_text.h"

namespace {

using admin::Refusal;

using testkit::config_from_text;

// Parses the text and reads it as an endpoint body. A failure at either step is recorded without
// stopping the test, and an empty body is returned, so a table loop can go on to its next case.
// The reader gets the text beside the parsed tree, and its faults name a line and column.
admin::CustomEndpointBody body(const std::string& json) {
  auto root = config::parse_source_json(json);
  EXPECT_TRUE(root) << json;
  if (!root) return {};
  auto r = admin::read_custom_endpoint_body(*root, json);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().message);
  return r ? *r : admin::CustomEndpointBody{};
}

// "status message" of a refusal, or the endpoint after the change as compact JSON.
template <class T>
std::string outcome(const admin::Outcome<T>& result) {
  if (!result) return std::to_string(result.error().status) + " " + result.error().message;
  // Only an EndpointChange has an endpoint to print. The branch must be chosen at compile time,
  // because the other result types used here, such as those of a deletion or a preset change,
  // would not compile with result->endpoint; for them success is just "ok".
  if constexpr (std::is_same_v<T, admin::EndpointChange>) {
    return util::dump_json(config::to_json_value(result->endpoint));
  } else {
    return "ok";
  }
}

// Two endpoints in the two stored forms. "legacy" has a single path and protocol and no deletable
// member, so it covers path conflicts with the old form and a permitted deletion. "fixed" has a
// paths list and deletable set to false, so it covers the refused deletion.
const std::string kStored = R"({"customEndpoints": [
    {"id": "legacy", "label": "L", "path": "/old", "protocol": "anthropic"},
    {"id": "fixed", "label": "F", "deletable": false, "paths": [{"path": "/fixed", "protocol": "openai-chat"}]}]})";

TEST(CustomEndpointAdmin, CreateChecksInOrder) {
  const auto stored = config_from_text(kStored);
  // The order is id, label, the shape of paths, each entry's path and protocol, then conflicts
  // with stored endpoints. An empty paths array is refused even when path and protocol are also
  // given. Ids are compared after trimming but with case: " legacy " conflicts, "Legacy" does not.
  // Paths are normalised before comparing, so " old" becomes "/old" and meets the legacy path. The
  // last case is a positional body whose "/x" and "x" both end up as "/x": a repeat inside one
  // request is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"label": "x"})", "400 Invalid endpoint id"},
      {R"({"id": " ", "label": "x"})", "400 Invalid endpoint id"},
      {R"({"id": "a"})", "400 Invalid endpoint label"},
      {R"({"id": "a", "label": "x", "paths": [], "path": "/p", "protocol": "anthropic"})",
       "400 paths must be a non-empty array"},
      {R"({"id": "a", "label": "x", "path": "/p"})",
       R"(400 Must provide either "paths" array or "path" and "protocol")"},
      {R"({"id": "a", "label": "x", "paths": [{"path": " ", "protocol": "anthropic"}]})",
       "400 Invalid path in paths array"},
      {R"({"id": "a", "label": "x", "paths": [{"path": "/p", "protocol": "Anthropic"}]})",
       R"(400 Invalid protocol "Anthropic")"},
      {R"({"id": "a", "label": "x", "paths": [{"path": "/p"}]})", R"(400 Invalid protocol "")"},
      {R"({"id": " legacy ", "label": "x", "path": "/p", "protocol": "anthropic"})",
       "409 Endpoint with this id already exists"},
      {R"({"id": "a", "label": "x", "path": " old", "protocol": "openai-auto"})", R"(409 Path "/old" already exists)"},
      // Accepted: trimmed id and label, a leading slash added, trailing slash and case kept,
      // the legacy form stored as a one-entry list, both flags explicit.
      {R"({"id": " Legacy ", "label": " Team ", "path": " Team-A/ ", "protocol": "openai-auto"})",
       R"({"deletable":true,"enabled":true,"id":"Legacy","label":"Team","path":null,"paths":[{"path":"/Team-A/","protocol":"openai-auto"}],"protocol":null,"routing":null,"routingPresets":[]})"},
      {R"(["b", "B", false, [{"path": "/x", "protocol": "anthropic"}, {"path": "x", "protocol": "openai-chat"}], null, null, false, null])",
       R"({"deletable":false,"enabled":false,"id":"b","label":"B","path":null,"paths":[{"path":"/x","protocol":"anthropic"},{"path":"/x","protocol":"openai-chat"}],"protocol":null,"routing":null,"routingPresets":[]})"},
  };
  for (const auto& [json, expected] : cases) {
    // Each case starts from the same const configuration, so an endpoint accepted in one case
    // cannot cause a conflict in a later one.
    EXPECT_EQ(outcome(admin::create_custom_endpoint(stored, body(json))), expected) << json;
  }
  auto created = admin::create_custom_endpoint(stored, body(R"({"id": "n", "label": "N", "path": "/n", "protocol": "anthropic"})"));
  ASSERT_TRUE(created.has_value());
  // The new endpoint goes to the end of the list, after the stored ones.
  EXPECT_EQ(created.value().config.custom_endpoints.back().id, "n");
}

// Columns count from 1 and point at the start of the offending value: in {"label": 5} the 5 is the
// 11th character. For a repeated member they point at the second key, and a first value of null
// still counts as an occurrence. The length of a positional body is checked before its members:
// the nine-element array has a number where the id belongs, yet only its length is reported.
TEST(CustomEndpointAdmin, BodyShapeErrors) {
  // 422 faults name the member path; an array longer than the record is a syntax fault (400).
  const std::pair<std::string, admin::BodyFault> cases[] = {
      {R"({"label": 5})", {false, "label: invalid type: integer `5`, expected a string at line 1 column 11"}},
      {R"({"paths": {"path": "/x"}})", {false, "paths: invalid type: map, expected a sequence at line 1 column 11"}},
      {R"({"paths": [{"path": null}]})",
       {false, "paths[0].path: invalid type: null, expected a string at line 1 column 21"}},
      {R"({"routing": {"modelRoutes": {"a": null}}})",
       {false, "routing.modelRoutes.a: invalid type: null, expected a string at line 1 column 35"}},
      {R"({"id": "a", "id": "b"})", {false, "duplicate field `id` at line 1 column 13"}},
      {R"({"id": null, "id": "b"})", {false, "duplicate field `id` at line 1 column 14"}},
      {R"(["a"])", {false, "invalid length 1, expected struct CustomEndpointBody with 8 elements at line 1 column 1"}},
      {R"([1,2,3,4,5,6,7,8,9])", {true, "invalid length 9, expected fewer elements in array at line 1 column 18"}},
      {R"([null, 5, null, null, null, null, null, null])",
       {false, "[1]: invalid type: integer `5`, expected a string at line 1 column 8"}},
      {R"("text")", {false, "invalid type: string, expected struct CustomEndpointBody at line 1 column 1"}},
      {R"({"enabled": "yes"})", {false, R"(enabled: invalid type: string "yes", expected a boolean at line 1 column 13)"}},
  };
  for (const auto& [json, fault] : cases) {
    auto root = config::parse_source_json(json);
    // All these texts are valid JSON, the one with a repeated key included, so parsing must
    // succeed and the fault must come from the body reader.
    ASSERT_TRUE(root) << json;
    auto r = admin::read_custom_endpoint_body(*root, json);
    ASSERT_TRUE(!r.has_value()) << json;
    EXPECT_EQ(r.error().message, fault.message) << json;
    EXPECT_EQ(r.error().syntax, fault.syntax) << json;
  }
  // Null members are absent, unknown ones ignored; route maps keep the sender's order.
  auto read = body(R"({"id": null, "label": "L", "extra": [1], "routing": {"modelRoutes": {"z": "p:z", "a": "p:a"}}})");
  EXPECT_FALSE(read.id);
  EXPECT_EQ(read.label, "L");
  EXPECT_EQ(read.routing->model_routes, (config::RouteMap{{"z", "p:z"}, {"a", "p:a"}}));
}

TEST(CustomEndpointAdmin, UpdateAndDelete) {
  const auto stored = config_from_text(kStored);
  // The endpoint is looked up before the body is checked, so "missing" with an empty label gives
  // 404 and not 400. Path and protocol can only be changed together: protocol alone is refused. An
  // id in the body is ignored, as "renamed" shows, and members left out keep their stored value.
  // Unlike creation, an update does not fill in an absent enabled flag; it stays null for
  // "legacy".
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"missing", R"({"label": ""})", "404 Endpoint not found"},
      {"fixed", R"({"label": " "})", "400 Invalid endpoint label"},
      {"fixed", R"({"protocol": "anthropic"})", "400 Invalid path/protocol update"},
      {"fixed", R"({"paths": []})", "400 paths must be a non-empty array"},
      {"fixed", R"({"paths": [{"path": "/x", "protocol": "openai"}]})", "400 Invalid path or protocol"},
      {"fixed", R"({"path": "old", "protocol": "openai-chat"})", R"(409 Path "/old" already in use by another endpoint)"},
      {"fixed", R"({"enabled": false, "id": "renamed"})",
       R"({"deletable":false,"enabled":false,"id":"fixed","label":"F","path":null,"paths":[{"path":"/fixed","protocol":"openai-chat"}],"protocol":null,"routing":null,"routingPresets":[]})"},
      // Its own legacy path may be kept; the legacy members are cleared.
      {"legacy", R"({"path": "/old", "protocol": "anthropic", "deletable": true})",
       R"({"deletable":true,"enabled":null,"id":"legacy","label":"L","path":null,"paths":[{"path":"/old","protocol":"anthropic"}],"protocol":null,"routing":null,"routingPresets":[]})"},
  };
  for (const auto& [id, json, expected] : cases) {
    EXPECT_EQ(outcome(admin::update_custom_endpoint(stored, id, body(json))), expected) << id << " " << json;
  }
  // The refusal comes from the stored "deletable": false.
  EXPECT_EQ(outcome(admin::delete_custom_endpoint(stored, "fixed")), "403 This endpoint cannot be deleted");
  EXPECT_EQ(outcome(admin::delete_custom_endpoint(stored, "nope")), "404 Endpoint not found");
  // "legacy" has no deletable member, and its absence permits deletion.
  auto deleted = admin::delete_custom_endpoint(stored, "legacy");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted.value().custom_endpoints.size(), 1u);
}

// Joins the names in list order with a semicolon after each, so one comparison checks content and
// order together.
std::string names(const std::vector<config::RoutingPreset>& presets) {
  std::string out;
  for (const auto& p : presets) out += p.name + ";";
  return out;
}

TEST(RoutingPresetAdmin, CreateSortsAndRefusesRepeatedNames) {
  // The top-level routes are written with "z" before "a", so a map that sorted its keys would be
  // noticed below. Endpoint "c" has a route of its own, different from the top-level ones, to show
  // which source a preset is taken from.
  auto config = config_from_text(R"({"modelRoutes": {"z": "p:z", "a": "p:a"}, "endpointRouting": {},
                         "customEndpoints": [{"id": "c", "routing": {"modelRoutes": {"c*": "p:c"}}}]})");
  for (const char* name : {"beta", " Alpha ", "gamma", "Ä", "ä"}) {
    auto r = admin::create_routing_preset(config, "anthropic", std::string(name), 7);
    ASSERT_TRUE(r.has_value()) << name;
    // Each result feeds the next call, so the sorting and the check for repeated names work on the
    // presets gathered so far.
    config = r.value().config;
  }
  // " Alpha " was trimmed and moved ahead of "beta", though it was added later. "Ä" and "ä" are
  // both kept: the comparison that refuses "ALPHA" below folds ASCII letters only.
  EXPECT_EQ(names(config.routing_presets["anthropic"]), "Alpha;beta;gamma;Ä;ä;");
  // Without an "anthropic" routing section the top-level routes are saved, in their order.
  EXPECT_EQ(config.routing_presets["anthropic"][0].model_routes, (config::RouteMap{{"z", "p:z"}, {"a", "p:a"}}));
  EXPECT_EQ(outcome(admin::create_routing_preset(config, "anthropic", std::string("ALPHA"), 8)),
            "409 Preset name already exists");
  // Names must be unique within one endpoint's list only; "Alpha" under "anthropic" does not block
  // "ALPHA" under "openai".
  EXPECT_EQ(outcome(admin::create_routing_preset(config, "openai", std::string("ALPHA"), 8)), "ok");
  // Endpoint names are matched with case, so "OpenAI" is not "openai".
  EXPECT_EQ(outcome(admin::create_routing_preset(config, "OpenAI", std::string("x"), 8)), "400 Unsupported endpoint");
  // The name is checked before the endpoint: both are bad here, and the missing name is the one
  // reported.
  EXPECT_EQ(outcome(admin::create_routing_preset(config, "OpenAI", std::string("  "), 8)),
            "400 Preset name is required");
  EXPECT_EQ(outcome(admin::create_routing_preset(config, "anthropic", std::nullopt, 8)), "400 Preset name is required");
  auto custom = admin::create_routing_preset(config, "c", std::string("mine"), 9);
  ASSERT_TRUE(custom.has_value());
  // For a custom endpoint, found by its id, the preset saves that endpoint's own routes, not the
  // top-level ones.
  EXPECT_EQ(custom.value().presets[0].model_routes, (config::RouteMap{{"c*", "p:c"}}));
}

TEST(RoutingPresetAdmin, ApplyAndDelete) {
  // "openai" holds two presets named "Fast", which creation would refuse but a loaded
  // configuration may contain. The "anthropic" and "openai" sections and the routing of "c" are
  // absent, so applying a preset has to create them.
  auto config = config_from_text(R"({"defaults": {"completion": "p:d"}, "endpointRouting": {},
      "routingPresets": {"anthropic": [{"name": "Fast", "modelRoutes": {"m": "p:m"}}],
                         "openai": [{"name": "Fast", "modelRoutes": {"o": "p:o"}}, {"name": "Fast", "modelRoutes": {}}]},
      "customEndpoints": [{"id": "c", "routingPresets": [{"name": "Fast", "modelRoutes": {"c": "p:c"}}]}]})");
  // For the built-in endpoints the name is trimmed but its case must match: "fast" finds nothing,
  // " Fast " does.
  EXPECT_EQ(outcome(admin::apply_routing_preset(config, "anthropic", std::string("fast"))), "404 Preset not found");
  auto anthropic = admin::apply_routing_preset(config, "anthropic", std::string(" Fast "));
  ASSERT_TRUE(anthropic.has_value());
  const auto& applied = anthropic.value();
  // Applying to "anthropic" writes the routes in two places, the top-level map and the endpoint's
  // section. The other endpoints below change only their own routing.
  EXPECT_EQ(applied.model_routes, (config::RouteMap{{"m", "p:m"}}));
  EXPECT_EQ(applied.endpoint_routing.at("anthropic").model_routes, (config::RouteMap{{"m", "p:m"}}));
  // The newly created section takes its defaults from the top-level ones.
  EXPECT_EQ(applied.endpoint_routing.at("anthropic").defaults.completion, "p:d");

  auto openai_applied = admin::apply_routing_preset(config, "openai", std::string("Fast"));
  ASSERT_TRUE(openai_applied.has_value());
  const auto& openai = *openai_applied;
  // With two presets of the same name the first one is applied; the second has no routes.
  EXPECT_EQ(openai.endpoint_routing.at("openai").model_routes, (config::RouteMap{{"o", "p:o"}}));
  EXPECT_TRUE(openai.model_routes.empty());

  // For a custom endpoint the name is matched without regard to case, unlike the built-in ones
  // above.
  auto custom_applied = admin::apply_routing_preset(config, "c", std::string("FAST"));
  ASSERT_TRUE(custom_applied.has_value());
  const auto& custom = *custom_applied;
  EXPECT_EQ(custom.custom_endpoints[0].routing->model_routes, (config::RouteMap{{"c", "p:c"}}));

  // Deletion takes the name exactly as given: the leading space that applying would trim makes it
  // a miss here.
  EXPECT_EQ(outcome(admin::delete_routing_preset(config, "openai", " Fast")), "404 Preset not found");
  auto removed = admin::delete_routing_preset(config, "openai", "Fast");
  ASSERT_TRUE(removed.has_value());
  // Both presets named "Fast" are removed by the one call.
  EXPECT_TRUE(removed.value().presets.empty());
  // The endpoint's entry stays in the map with an empty list and is not erased.
  EXPECT_TRUE(removed.value().config.routing_presets.contains("openai"));
  auto no_entry = config_from_text(R"({})");
  EXPECT_EQ(outcome(admin::delete_routing_preset(no_entry, "openai", "Fast")), "404 Preset not found");
}

TEST(ConfigUpdate, LoginSettingsCarryOver) {
  const auto stored = config_from_text(R"({"webAuth": {"enabled": true, "username": "admin", "passwordHash": "h", "passwordSalt": "s"}})");
  // Runs one update against the stored login settings and returns the resulting ones as JSON,
  // "null" when there are none, or the refusal as "status message".
  auto update = [&](const char* json) -> std::string {
    auto value = util::parse_ordered_json(json);
    EXPECT_TRUE(value);
    auto r = admin::config_for_update(stored, *value);
    if (!r) return std::to_string(r.error().status) + " " + r.error().message;
    const auto& web = r->web_auth;
    return web ? util::dump_json(config::to_json_value(*web)) : "null";
  };
  // A payload without webAuth keeps the stored settings whole.
  EXPECT_EQ(update("{}"), R"({"enabled":true,"passwordHash":"h","passwordSalt":"s","username":"admin"})");
  // Members left out of a given webAuth are filled from the stored ones, so login can be switched
  // off without losing the password.
  EXPECT_EQ(update(R"({"webAuth": {"enabled": false}})"),
            R"({"enabled":false,"passwordHash":"h","passwordSalt":"s","username":"admin"})");
  // A null hash and salt count as not given and do not erase the stored password.
  EXPECT_EQ(update(R"({"webAuth": {"enabled": true, "username": "admin", "passwordHash": null, "passwordSalt": null}})"),
            R"({"enabled":true,"passwordHash":"h","passwordSalt":"s","username":"admin"})");
  // An explicit null for the whole member is different from leaving it out: it removes the login
  // settings.
  EXPECT_EQ(update(R"({"webAuth": null})"), "null");
  // Only the fixed start of the message is compared; the rest is the detail of the particular
  // fault.
  EXPECT_TRUE(update(R"({"port": "x"})").starts_with("400 Invalid config payload: "));
  EXPECT_TRUE(update(R"("text")").starts_with("400 Invalid config payload: "));
}

}  // namespace
