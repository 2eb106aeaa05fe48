// Client key resolution on a real database: the whole matrix of presented keys, wildcard
// state, disabled keys and endpoint lists, with the refusal events each case leaves; the
// in-memory key table gives every case the same answer and hands over the same events.
#include <gtest/gtest.h>

#include "core/api_keys/key_table.h"
#include "core/api_keys/resolve.h"
#include "core/api_keys/store.h"
#include "key_fixture.h"
#include "core/util/json.h"

using api_keys_test::KeyFixture;

namespace {

using Kind = api_keys::ApiKeyAuthError::Kind;

// Holds one key for each state that resolution tells apart. The same question can be put to the
// database with resolve and to the in-memory table with resolve_in_table.
class KeyResolution : public KeyFixture {
 protected:
  void SetUp() override {
    // This override hides the base version, which has to run first because the keys below need an
    // initialized database.
    KeyFixture::SetUp();
    open_key = make("open", std::nullopt, 5);
    openai_only = make("openai-only", std::vector<std::string>{"openai"});
    disabled = make("off", std::vector<std::string>{"custom"});
    // The key is made enabled and then switched off. Its list allows only "custom", so a request
    // for "anthropic" has two reasons to be refused and shows which one wins.
    ASSERT_TRUE(api_keys::update_api_key_settings(db_path(), disabled.id, false, std::nullopt,
                                                  std::nullopt, std::nullopt));
    // These two are created as valid keys and then get a broken list by direct SQL, so only the
    // stored policy sets them apart from the open key.
    empty_policy = make("empty-policy");
    broken_policy = make("broken-policy");
    db.exec("UPDATE api_keys SET allowed_endpoints = '[]' WHERE id = " + std::to_string(empty_policy.id));
    db.exec("UPDATE api_keys SET allowed_endpoints = 'not json' WHERE id = " +
            std::to_string(broken_policy.id));
    // Raw SQL bypasses the store, so the change is noted as the store notes its own.
    api_keys::note_keys_changed(db_path());
    // Taken last, so that whatever the setup itself recorded is left out of new_events.
    events_before = all_events().size();
  }

  // Returns the whole creation result, unlike the fixture's create, because the tests have to
  // present the key text.
  api_keys::CreateApiKeyResult make(std::string_view name,
                                    const std::optional<std::vector<std::string>>& endpoints = std::nullopt,
                                    std::optional<int64_t> limit = std::nullopt) {
    auto created = api_keys::create_api_key(db_path(), home(), name, std::nullopt, endpoints, limit,
                                            std::nullopt);
    EXPECT_TRUE(created) << created.error().full_text();
    return created ? *created : api_keys::CreateApiKeyResult{};
  }

  void set_wildcard(bool enabled) {
    // Only updates, so the wildcard row must already exist. The note has to come after the update,
    // or the in-memory table could go on answering with the former state.
    db.exec(std::string("UPDATE api_keys SET enabled = ") + (enabled ? "1" : "0") + " WHERE is_wildcard = 1");
    api_keys::note_keys_changed(db_path());
  }

  // The same lookup from the in-memory table; `events` counts the refusal events handed over.
  api_keys::ResolveResult resolve_in_table(std::optional<std::string_view> key, std::optional<std::string_view> endpoint,
                                           size_t& events) {
    // The current table is asked for on each lookup and not kept between calls, which is how noted
    // changes reach it.
    auto table = keys.current();
    EXPECT_TRUE(table) << table.error().full_text();
    // The events go to a callback that only counts them. Nothing is written to the database here,
    // so this path does not disturb the counts taken from all_events.
    return api_keys::resolve_api_key_in(**table, key, endpoint, std::string_view("203.0.113.7"),
                                        std::string_view("claude-cli/1.0"),
                                        [&events](events::RecordEventInput) { ++events; });
  }

  // Passes the same address and agent as the table lookup, so that the two answers can be compared
  // directly.
  api_keys::ResolveResult resolve(std::optional<std::string_view> key,
                                  std::optional<std::string_view> endpoint = "anthropic") {
    return api_keys::resolve_api_key(db_path(), key, endpoint, std::string_view("203.0.113.7"),
                                     std::string_view("claude-cli/1.0"));
  }

  // Events recorded since SetUp.
  std::vector<events::GatewayEvent> new_events() {
    // Events come oldest first, so skipping the number seen at setup leaves just the new ones.
    // This holds while the total fits in the page that all_events reads.
    auto all = all_events();
    return {all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()};
  }

  api_keys::CreateApiKeyResult open_key, openai_only, disabled, empty_policy, broken_policy;
  size_t events_before = 0;
  // Built before SetUp runs, when the database has no tables yet. It is given only the path, and
  // the first lookup comes later through current().
  api_keys::KeyTableCache keys{db_path()};
};

TEST_F(KeyResolution, ResolutionMatrix) {
  // Forty characters with the usual prefix, so it looks like a key but matches no stored one.
  const std::string unknown = "sk-qora-" + std::string(32, 'Z');
  struct Case {
    const char* label;
    bool wildcard_enabled;
    std::optional<std::string> key;
    std::optional<std::string> endpoint;
    // success: the key name and the key text carried; refusal: kind and message
    std::optional<std::string> resolved_name;
    // For a wildcard answer this is the presented key after trimming, or empty when none was
    // presented. The caller's key is therefore kept even though it is unknown.
    std::string resolved_key;
    // Read only for refusals. In the rows that succeed, Missing is a filler value.
    Kind kind;
    std::string message;
  };
  const std::string wildcard = "Wildcard";
  // The rows also fix the order of the checks. A disabled key is refused as disabled before its
  // list is looked at, and the wildcard key never rescues a known key that was refused. Endpoint
  // names are compared with case, and without an endpoint the list is not applied.
  const Case cases[] = {
      {"no key, wildcard on", true, std::nullopt, "anthropic", wildcard, "", Kind::Missing, ""},
      {"blank key, wildcard on", true, " \t ", "anthropic", wildcard, "", Kind::Missing, ""},
      {"no key, wildcard off", false, std::nullopt, "anthropic", std::nullopt, "", Kind::Missing,
       "API key is required"},
      {"blank key, wildcard off", false, "   ", "anthropic", std::nullopt, "", Kind::Missing,
       "API key is required"},
      {"unknown key, wildcard on", true, " " + unknown + " ", "anthropic", wildcard, unknown,
       Kind::Missing, ""},
      {"unknown key, wildcard off", false, unknown, "anthropic", std::nullopt, "", Kind::Invalid,
       "Invalid API key provided"},
      {"known key", false, open_key.key, "anthropic", "open", open_key.key, Kind::Missing, ""},
      {"known key with spaces", true, "\t" + open_key.key + "  ", "custom", "open", open_key.key,
       Kind::Missing, ""},
      {"disabled key even where its list forbids", true, disabled.key, "anthropic", std::nullopt, "",
       Kind::Disabled, "API key is disabled"},
      {"forbidden endpoint, wildcard on", true, openai_only.key, "anthropic", std::nullopt, "",
       Kind::Forbidden, "API key is not authorized for this endpoint"},
      {"case differs", true, openai_only.key, "OpenAI", std::nullopt, "", Kind::Forbidden,
       "API key is not authorized for this endpoint"},
      {"allowed endpoint", false, openai_only.key, "openai", "openai-only", openai_only.key,
       Kind::Missing, ""},
      {"no endpoint given", false, openai_only.key, std::nullopt, "openai-only", openai_only.key,
       Kind::Missing, ""},
      {"stored list []", true, empty_policy.key, "anthropic", std::nullopt, "", Kind::Forbidden,
       "API key endpoint policy is invalid"},
      {"stored list not JSON", true, broken_policy.key, "openai", std::nullopt, "", Kind::Forbidden,
       "API key endpoint policy is invalid"},
  };
  for (const auto& c : cases) {
    // Every row sets the wildcard state itself, so rows can be moved or added without affecting
    // each other.
    set_wildcard(c.wildcard_enabled);
    const size_t events_seen = all_events().size();
    // The views point into the row's own strings, which outlive the call.
    auto result = resolve(c.key ? std::optional<std::string_view>(*c.key) : std::nullopt,
                          c.endpoint ? std::optional<std::string_view>(*c.endpoint) : std::nullopt);
    if (c.resolved_name) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().message;
      EXPECT_EQ(result->name, *c.resolved_name) << c.label;
      EXPECT_EQ(result->key, c.resolved_key) << c.label;
      // The test's other keys have different names, so the name alone tells whether the wildcard
      // flag should be set.
      EXPECT_EQ(result->is_wildcard, *c.resolved_name == wildcard) << c.label;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().kind, c.kind) << c.label;
      EXPECT_EQ(result.error().message, c.message) << c.label;
      // Forbidden means that the key is known but may not be used here, hence 403. Missing,
      // invalid and disabled keys all give 401.
      EXPECT_EQ(result.error().http_status(), c.kind == Kind::Forbidden ? 403 : 401) << c.label;
    }
    // Every refusal leaves one event except an unreadable stored list; a success leaves none.
    const bool expect_event = !c.resolved_name && c.message != "API key endpoint policy is invalid";
    EXPECT_EQ(all_events().size() - events_seen, expect_event ? 1u : 0u) << c.label;

    // The table lookup is compared with the database answer, which has just been checked against
    // the row, so a mismatch below points to the table.
    size_t table_events = 0;
    auto from_table = resolve_in_table(c.key ? std::optional<std::string_view>(*c.key) : std::nullopt,
                                       c.endpoint ? std::optional<std::string_view>(*c.endpoint) : std::nullopt,
                                       table_events);
    // Stops the test if the two disagree on success, because the code below reads a value or an
    // error from both.
    ASSERT_EQ(static_cast<bool>(from_table), static_cast<bool>(result)) << c.label;
    if (from_table) {
      EXPECT_EQ(from_table->id, result->id) << c.label;
      EXPECT_EQ(from_table->key, result->key) << c.label;
      EXPECT_EQ(from_table->max_concurrency, result->max_concurrency) << c.label;
    } else {
      EXPECT_EQ(from_table.error().kind, result.error().kind) << c.label;
      EXPECT_EQ(from_table.error().message, result.error().message) << c.label;
    }
    EXPECT_EQ(table_events, expect_event ? 1u : 0u) << c.label;
  }
}

TEST_F(KeyResolution, ResolvedKeyCarriesIdAndLimit) {
  auto result = resolve(open_key.key);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, open_key.id);
  // The limit of 5 was given when SetUp made the key.
  EXPECT_EQ(result->max_concurrency, 5);
  EXPECT_FALSE(result->is_wildcard);

  // No change is noted here, and none is needed: resolve reads the database itself, and this test
  // does not ask the in-memory table.
  db.exec("UPDATE api_keys SET max_concurrency = 2 WHERE is_wildcard = 1");
  // A fresh database has the wildcard key enabled, so a request without a key succeeds.
  auto wildcard = resolve(std::nullopt);
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(wildcard->id, wildcard_id());
  EXPECT_EQ(wildcard->max_concurrency, 2);
  EXPECT_TRUE(new_events().empty());
}

TEST_F(KeyResolution, RefusalsLeaveTheirEvents) {
  // With the wildcard on, the missing and the unknown key would be accepted and leave no event.
  // The order of the calls below is the order of the expected rows.
  set_wildcard(false);
  const std::string unknown = "sk-qora-unknownunknownunknownunknown1234";
  ASSERT_FALSE(resolve(std::nullopt));
  // "custom" is on this key's list, so being disabled is the only reason left for the refusal.
  ASSERT_FALSE(resolve(disabled.key, "custom"));
  ASSERT_FALSE(resolve(openai_only.key, "anthropic"));
  ASSERT_FALSE(resolve(unknown));
  ASSERT_FALSE(resolve(empty_policy.key));   // no event
  ASSERT_FALSE(resolve(broken_policy.key));  // no event

  struct Expected {
    const char* title;
    std::string message;
    std::optional<int64_t> key_id;
    std::optional<std::string> key_name;
    // The unknown key leaves only the first 16 characters of its hash, enough to link repeated
    // attempts without recording the key.
    util::Json details;
  };
  const Expected expected[] = {
      {"API key missing", "Request rejected because no API key was provided", std::nullopt, std::nullopt,
       {{"reason", "missing"}}},
      {"API key disabled", "Rejected disabled API key off", disabled.id, "off", {{"reason", "disabled"}}},
      {"API key endpoint forbidden", "API key openai-only is not allowed to access anthropic",
       openai_only.id, "openai-only", {{"reason", "forbidden"}}},
      {"Invalid API key", "Request rejected because the API key hash did not match", std::nullopt,
       std::nullopt, {{"reason", "invalid"}, {"hashPrefix", api_keys::hash_key(unknown).substr(0, 16)}}},
  };
  auto events = new_events();
  // Six refusals leave four events. The size is asserted because the loop uses the same index for
  // both lists.
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    EXPECT_EQ(event.type, "api_key_auth_failure");
    EXPECT_EQ(event.level, "warn");
    EXPECT_EQ(event.source, "auth");
    EXPECT_EQ(event.title, expected[i].title);
    EXPECT_EQ(event.message, expected[i].message);
    EXPECT_EQ(event.api_key_id, expected[i].key_id) << expected[i].title;
    EXPECT_EQ(event.api_key_name, expected[i].key_name);
    EXPECT_EQ(event.details, expected[i].details);
    EXPECT_EQ(event.ip_address, "203.0.113.7");
    EXPECT_EQ(event.user_agent, "claude-cli/1.0");
    // The refused key's text must not appear in the event, even for keys the store knows.
    EXPECT_EQ(event.api_key_value, std::nullopt);
    EXPECT_EQ(event.mode, std::nullopt);
  }
  EXPECT_EQ(events[0].endpoint, "anthropic");
  EXPECT_EQ(events[1].endpoint, "custom");

  // Nothing passed: the event's endpoint, address and agent stay empty.
  ASSERT_FALSE(api_keys::resolve_api_key(db_path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Events are oldest first, so the last one belongs to the call just made.
  const auto bare = all_events().back();
  EXPECT_EQ(bare.endpoint, std::nullopt);
  EXPECT_EQ(bare.ip_address, std::nullopt);
  EXPECT_EQ(bare.user_agent, std::nullopt);
}

TEST_F(KeyResolution, ChangesApplyToTheNextRequest) {
  // Shows that the key passes before the change, so the refusal below can only come from the new
  // list.
  ASSERT_TRUE(resolve(open_key.key));
  // The outer optional says whether the list is to be changed at all, and the inner one holds the
  // list. The plain nullopt arguments leave the other settings alone.
  ASSERT_TRUE(api_keys::update_api_key_settings(db_path(), open_key.id, std::nullopt,
                                                std::optional<std::optional<std::vector<std::string>>>(
                                                    std::vector<std::string>{"openai"}),
                                                std::nullopt, std::nullopt));
  auto refused = resolve(open_key.key, "anthropic");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Forbidden);
  size_t ignored = 0;
  // The table made before the change holds the change too.
  EXPECT_FALSE(resolve_in_table(open_key.key, "anthropic", ignored));

  // A deleted key is unknown: the wildcard key answers while it is enabled.
  ASSERT_TRUE(api_keys::delete_api_key(db_path(), open_key.id, std::nullopt));
  // The answer comes from the wildcard row but carries the deleted key's text, exactly as for a
  // key that never existed.
  auto fallback = resolve(open_key.key);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->is_wildcard);
  EXPECT_EQ(fallback->key, open_key.key);
  // The test notes no change itself, so the table can only know of the deletion because the store
  // noted it.
  auto from_table = resolve_in_table(open_key.key, "anthropic", ignored);
  ASSERT_TRUE(from_table);
  EXPECT_TRUE(from_table->is_wildcard);
}

TEST_F(KeyResolution, DatabaseFailuresAreInvalidWithoutEvents) {
  // The folder does not exist, so the database file cannot be opened or created there.
  const auto missing = db.dir() / "no-such-folder" / "gateway.db";
  auto result = api_keys::resolve_api_key(missing, open_key.key, "anthropic", std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  // A database failure shares the kind of an unknown key, so callers can tell the two apart only
  // by the message.
  EXPECT_EQ(result.error().kind, Kind::Invalid);
  EXPECT_EQ(result.error().message, "failed to open db " + missing.string());

  // A NULL where a name is required counts as a database failure.
  const auto other = db.dir() / "other.db";
  {
    // The inner block closes this connection before the lookup opens the same file.
    auto connection = storage::open_connection(other);
    ASSERT_TRUE(connection);
    // The single row is an enabled wildcard key, so a request without a key must reach it and fail
    // on its NULL name.
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TABLE api_keys (id INTEGER PRIMARY KEY, name TEXT, enabled INTEGER, is_wildcard "
        "INTEGER, max_concurrency INTEGER, key_hash TEXT, allowed_endpoints TEXT);"
        "INSERT INTO api_keys (name, enabled, is_wildcard) VALUES (NULL, 1, 1);"));
  }
  auto null_name = api_keys::resolve_api_key(other, std::nullopt, "anthropic", std::nullopt, std::nullopt);
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().kind, Kind::Invalid);
  EXPECT_FALSE(null_name.error().message.empty());
  // Checks the fixture's own database, where a failed lookup elsewhere must not leave an event
  // either.
  EXPECT_TRUE(new_events().empty());
}

}  // namespace
