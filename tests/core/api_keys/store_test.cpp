// The key store on a real database and home folder: creation and its checks, the list with
// masks, settings changes with their audit rows and events in order, deletion, reveal, and
// the shared helpers (hash, masks, endpoint lists, stored timestamps).
#include <gtest/gtest.h>

#include "core/api_keys/crypto.h"
#include "core/api_keys/store.h"
#include "key_fixture.h"
#include "support/files.h"
#include "core/util/json.h"
#include "core/util/time.h"

using api_keys_test::KeyFixture;
using testkit::read_file;
using testkit::write_file;

namespace {

using Endpoints = std::optional<std::vector<std::string>>;

// Adds short forms for the store calls under test. column() reads the stored row by plain SQL, so
// a test can compare what the store answers with what it wrote to the same database.
class KeyStore : public KeyFixture {
 protected:
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A failed read
  // marks the test as failed and goes on with an empty list.
  std::vector<api_keys::ApiKeyListItem> list() {
    auto items = api_keys::list_api_keys(db_path());
    EXPECT_TRUE(items) << items.error().full_text();
    return items ? *items : std::vector<api_keys::ApiKeyListItem>{};
  }
  // The result points into the caller's vector, so the caller must keep that vector in a variable.
  // Passing list() directly would leave the pointer dangling.
  const api_keys::ApiKeyListItem* find(const std::vector<api_keys::ApiKeyListItem>& items, int64_t id) {
    for (const auto& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  // Gives the stored value as text: numbers come back as "3", and a database NULL as the word
  // "NULL". The column name goes into the SQL unquoted, so pass only literals.
  std::string column(int64_t id, const std::string& name) {
    return db.scalar("SELECT " + name + " FROM api_keys WHERE id = " + std::to_string(id));
  }
  // For the endpoints and the limit, the outer optional says whether the setting was given and the
  // inner one holds its value or none. Plain std::nullopt leaves a setting alone, while
  // Endpoints(std::nullopt) clears it. The fixed address is what the audit and event checks look
  // for.
  util::Result<void> update(int64_t id, std::optional<bool> enabled,
                            std::optional<Endpoints> endpoints,
                            std::optional<std::optional<int64_t>> limit) {
    return api_keys::update_api_key_settings(db_path(), id, enabled, endpoints, limit, "10.0.0.9");
  }
};

// Padding with '=' is refused, and an empty text passes. The cast is needed because isalnum is
// undefined for negative char values.
bool is_url_safe_base64(std::string_view text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Repeats whole units, so a multi-byte character counts once per repeat: "名" a hundred times is
// 100 characters but 300 bytes.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(KeyStore, CreatedKeyIsStoredHashedEncryptedAndMasked) {
  // The spaces around both texts must be gone from the result and from the stored row, while the
  // address must turn up in the audit row and in the event.
  auto created = api_keys::create_api_key(db_path(), home(), "  Laptop  ", std::string_view("  my box "),
                                          std::nullopt, 3, std::string_view("10.1.2.3"));
  ASSERT_TRUE(created) << created.error().full_text();
  const std::string& key = created->key;
  // Eight characters of fixed prefix plus 32 random ones. This must be an ASSERT, because
  // substr(36) further down throws on a text shorter than 36.
  ASSERT_EQ(key.size(), 40u);
  EXPECT_EQ(key.substr(0, 8), "sk-qora-");
  EXPECT_TRUE(is_url_safe_base64(key.substr(8))) << key;
  EXPECT_EQ(created->name, "Laptop");
  EXPECT_EQ(created->description, "my box");
  // The result carries the time as text and the row as milliseconds, so the text is parsed back.
  // Both must name the same millisecond.
  EXPECT_EQ(util::parse_rfc3339_ms(created->created_at).value_or(0),
            std::stoll(column(created->id, "created_at")));

  // Stored: hash, ciphertext, prefix and suffix, never the key itself.
  EXPECT_EQ(column(created->id, "key_hash"), api_keys::hash_key(key));
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(column(created->id, "key_hash").size(), 64u);
  EXPECT_EQ(column(created->id, "key_ciphertext").size(), 92u);
  EXPECT_EQ(column(created->id, "key_prefix"), key.substr(0, 6));
  // Position 36 of 40 leaves the last four characters.
  EXPECT_EQ(column(created->id, "key_suffix"), key.substr(36));
  EXPECT_EQ(column(created->id, "created_at"), column(created->id, "updated_at"));
  EXPECT_EQ(column(created->id, "max_concurrency"), "3");
  // In LIKE, '_' matches any one character and letters match in either case. A key holding '_'
  // therefore only widens the search, and zero rows is still a strict result.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys WHERE key_ciphertext LIKE '%" + key.substr(8) +
                     "%' OR name LIKE '%" + key.substr(8) + "%'"),
            0);

  auto items = list();
  const auto* item = find(items, created->id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->masked_key, key.substr(0, 6) + "****" + key.substr(36));
  EXPECT_TRUE(item->enabled);
  EXPECT_FALSE(item->is_wildcard);
  EXPECT_EQ(item->max_concurrency, 3);
  EXPECT_EQ(item->created_at, created->created_at);

  // The full round trip: the text read back from the ciphertext must equal the key handed out at
  // creation.
  auto revealed = api_keys::reveal_api_key(db_path(), home(), created->id);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(*revealed, key);

  auto audit = audit_rows();
  // Stops here on a wrong count, as audit[0] would otherwise be read out of range.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].operation, "create");
  EXPECT_EQ(audit[0].key_id, created->id);
  EXPECT_EQ(audit[0].key_name, "Laptop");
  EXPECT_EQ(audit[0].details, std::nullopt);
  EXPECT_EQ(audit[0].ip_address, "10.1.2.3");
  EXPECT_TRUE(util::parse_rfc3339_ms(audit[0].created_at)) << audit[0].created_at;
  // Parsing alone does not pin the spelling, so the last six characters must be the numeric offset
  // and not "Z".
  EXPECT_EQ(audit[0].created_at.substr(audit[0].created_at.size() - 6), "+00:00");

  auto events = all_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "api_key_created");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].source, "api-keys");
  EXPECT_EQ(events[0].title, "API key created");
  EXPECT_EQ(events[0].message, "Created API key Laptop");
  EXPECT_EQ(events[0].api_key_id, created->id);
  EXPECT_EQ(events[0].api_key_name, "Laptop");
  EXPECT_EQ(events[0].ip_address, "10.1.2.3");
  // The event names the key by id and name but must not carry its value.
  EXPECT_EQ(events[0].api_key_value, std::nullopt);
  EXPECT_EQ(events[0].details, std::nullopt);

  // Names need not be unique: a second "Laptop" is accepted and gets a key of its own.
  auto second = api_keys::create_api_key(db_path(), home(), "Laptop", std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, key);
}

TEST_F(KeyStore, NameAndDescriptionLengthsCountCharactersNotBytes) {
  struct Case {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> error;
  };
  // The limits are tried at and just past their edge. A hundred emoji take 400 bytes and pass,
  // while 101 "é" take only 202 bytes and are refused, so bytes cannot be what is counted. The
  // padded name has 104 characters before trimming and 100 after it; the ideographic space U+3000
  // is trimmed as well.
  const Case cases[] = {
      {repeat("a", 100), std::nullopt, std::nullopt},
      {repeat("a", 101), std::nullopt, "Name too long (max 100 characters)"},
      {repeat("名", 100), std::nullopt, std::nullopt},
      {repeat("😀", 100), std::nullopt, std::nullopt},
      {repeat("é", 101), std::nullopt, "Name too long (max 100 characters)"},
      {" \t\u3000" + repeat("a", 100) + "\n", std::nullopt, std::nullopt},  // trimmed first
      {"   ", std::nullopt, "Name is required"},
      {"", std::nullopt, "Name is required"},
      {"n", repeat("描", 500), std::nullopt},
      {"n", repeat("x", 501), "Description too long (max 500 characters)"},
  };
  for (const auto& c : cases) {
    // Counted anew in each pass, because the accepted cases add rows.
    const int64_t before = db.count("SELECT COUNT(*) FROM api_keys");
    // The view points into the case's own string, which outlives the call.
    auto created = api_keys::create_api_key(db_path(), home(), c.name,
                                            c.description ? std::optional<std::string_view>(*c.description)
                                                          : std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(created) << c.name;
      EXPECT_EQ(created.error().message, *c.error);
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys"), before);
    } else {
      EXPECT_TRUE(created) << c.name << ": " << created.error().full_text();
    }
  }

  // A description of spaces only is stored as NULL.
  auto blank = api_keys::create_api_key(db_path(), home(), "b", std::string_view("   "), std::nullopt,
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->description, std::nullopt);
  EXPECT_EQ(column(blank->id, "description"), "NULL");
}

TEST_F(KeyStore, AllowedEndpointsAreNormalisedBeforeTheyAreStored) {
  // " openai " trims to "openai", so the second entry is a duplicate and is dropped.
  EXPECT_EQ(column(create("a", std::vector<std::string>{" openai ", "openai", "x"}), "allowed_endpoints"),
            R"(["openai","x"])");
  // An empty list and no list are both stored as NULL, so they cannot be told apart later.
  EXPECT_EQ(column(create("b", std::vector<std::string>{}), "allowed_endpoints"), "NULL");
  EXPECT_EQ(column(create("c"), "allowed_endpoints"), "NULL");

  const int64_t before = db.count("SELECT COUNT(*) FROM api_keys");
  // On the way in, one blank entry refuses the whole request instead of being skipped, and no row
  // is added.
  auto refused = api_keys::create_api_key(db_path(), home(), "d", std::nullopt,
                                          std::vector<std::string>{"a", "  "}, std::nullopt,
                                          std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "allowedEndpoints must not contain empty endpoint IDs");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys"), before);

  // "b " repeats "b" once trimmed. The result keeps the order of first appearance, b then a, and
  // is not sorted.
  const int64_t id = create("e", std::vector<std::string>{"b", " a", "b "});
  const auto items = list();
  const auto* item = find(items, id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->allowed_endpoints, (std::vector<std::string>{"b", "a"}));
}

// Reading is more forgiving than writing: blank entries are skipped here, where creation refuses
// them. A text that is not an array of strings gives no list at all, not an error.
TEST(AllowedEndpoints, StoredTextsAreReadLeniently) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> stored;
    std::optional<List> expected;
  };
  // The third text trims to a, a and B and loses its blanks and the duplicate, leaving a and B.
  // When nothing is left the result is absent, not an empty list. One number among the strings
  // discards the whole list, and so does a second JSON value after the first.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"(["openai","x"])", List{"openai", "x"}},
      {R"([" a ", "", "a", "  ", "B"])", List{"a", "B"}},
      {"[]", std::nullopt},
      {R"(["", " "])", std::nullopt},
      {R"(["a", 1])", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"("openai")", std::nullopt},
      {"not json", std::nullopt},
      {R"(["a"] ["b"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_keys::parse_allowed_endpoints(c.stored), c.expected) << c.stored.value_or("(none)");
  }
  // The writing side passes "no list" through as a success that holds nothing, which is why the
  // result and its value are checked apart.
  auto normalized = api_keys::normalize_allowed_endpoints(std::nullopt);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*normalized, std::nullopt);
}

// A new database already holds one row, the wildcard key, before anything is created.
TEST_F(KeyStore, FreshListHoldsOnlyTheWildcardKey) {
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  const auto& wildcard = items[0];
  EXPECT_EQ(wildcard.name, "Wildcard");
  EXPECT_EQ(wildcard.description, "Default fallback key");
  // Absent, not a row of asterisks: the list shows no mask for the wildcard key.
  EXPECT_EQ(wildcard.masked_key, std::nullopt);
  EXPECT_TRUE(wildcard.is_wildcard);
  EXPECT_TRUE(wildcard.enabled);
  EXPECT_EQ(wildcard.request_count, 0);
  EXPECT_EQ(wildcard.allowed_endpoints, std::nullopt);
  EXPECT_EQ(wildcard.last_used_at, std::nullopt);
  EXPECT_TRUE(wildcard.created_at);

  // The wildcard key first, then the others newest first.
  const int64_t older = create("older");
  const int64_t newer = create("newer");
  // Both keys may be created within the same millisecond, which would leave their order open.
  // Moving one back by a second settles it.
  db.exec("UPDATE api_keys SET created_at = created_at - 1000 WHERE id = " + std::to_string(older));
  items = list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].is_wildcard);
  EXPECT_EQ(items[1].id, newer);
  EXPECT_EQ(items[2].id, older);

  // The JSON form carries every member, ascending for the generic JSON value.
  const util::Json json = items[0];
  // rfind(text, 0) == 0 tests for a prefix. Only the start is compared because the time that
  // follows differs on each run.
  EXPECT_EQ(util::dump_json(json).rfind(R"({"allowedEndpoints":null,"createdAt":")", 0), 0u);
  // The count fails when a member is added to the JSON form or dropped from it.
  EXPECT_EQ(json.size(), 13u);
}

TEST_F(KeyStore, ChangingAllThreeSettingsWritesAuditRowsAndEventsInOrder) {
  // Creation writes its own audit row and event at index 0, so the entries for the change start at
  // index 1.
  const int64_t id = create("Build", std::nullopt, 2);
  // Sets the stamp far back, so the check below sees the new one even if the update runs in the
  // same millisecond as the creation.
  db.exec("UPDATE api_keys SET updated_at = 1 WHERE id = " + std::to_string(id));
  // One call changes three settings and writes three entries. Their order is endpoints, limit,
  // enabled flag, which is not the order of the arguments.
  ASSERT_TRUE(update(id, false, Endpoints(std::vector<std::string>{" anthropic", "custom-1"}),
                     std::optional<int64_t>(7)));

  EXPECT_EQ(column(id, "enabled"), "0");
  EXPECT_EQ(column(id, "allowed_endpoints"), R"(["anthropic","custom-1"])");
  EXPECT_EQ(column(id, "max_concurrency"), "7");
  EXPECT_GT(std::stoll(column(id, "updated_at")), 1);

  auto audit = audit_rows();
  // One row from the creation and one for each of the three settings.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[1].operation, "update_endpoints");
  EXPECT_EQ(audit[1].details, R"({"allowedEndpoints":["anthropic","custom-1"]})");
  EXPECT_EQ(audit[2].operation, "update_max_concurrency");
  EXPECT_EQ(audit[2].details, R"({"maxConcurrency":7})");
  EXPECT_EQ(audit[3].operation, "disable");
  EXPECT_EQ(audit[3].details, std::nullopt);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(audit[i].key_id, id);
    EXPECT_EQ(audit[i].key_name, "Build");
    EXPECT_EQ(audit[i].ip_address, "10.0.0.9");
  }

  auto events = all_events();
  ASSERT_EQ(events.size(), 4u);
  struct Expected {
    const char* type;
    const char* title;
    const char* message;
  };
  const Expected expected[] = {
      {"api_key_endpoints_updated", "API key endpoints updated", "Updated allowed endpoints for Build"},
      {"api_key_max_concurrency_updated", "API key max concurrency updated",
       "Updated max concurrency for Build"},
      {"api_key_disabled", "API key disabled", "Disabled API key Build"},
  };
  // i + 1 steps over the creation event.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i + 1].type, expected[i].type);
    EXPECT_EQ(events[i + 1].title, expected[i].title);
    EXPECT_EQ(events[i + 1].message, expected[i].message);
    EXPECT_EQ(events[i + 1].level, "info");
    EXPECT_EQ(events[i + 1].source, "api-keys");
    EXPECT_EQ(events[i + 1].api_key_id, id);
    EXPECT_EQ(events[i + 1].ip_address, "10.0.0.9");
  }

  // Enabling again; then clearing the limit and the list with "given as none".
  ASSERT_TRUE(update(id, true, std::nullopt, std::nullopt));
  EXPECT_EQ(all_events().back().message, "Enabled API key Build");
  EXPECT_EQ(audit_rows().back().operation, "enable");
  // Both values are given but empty, so the columns become NULL. The enabled flag is not given and
  // keeps its 1.
  ASSERT_TRUE(update(id, std::nullopt, Endpoints(std::nullopt), std::optional<int64_t>()));
  EXPECT_EQ(column(id, "allowed_endpoints"), "NULL");
  EXPECT_EQ(column(id, "max_concurrency"), "NULL");
  EXPECT_EQ(column(id, "enabled"), "1");
  // The earlier vector is a snapshot and must be read again. The endpoints row is written before
  // the limit row, so it is the last but one.
  audit = audit_rows();
  EXPECT_EQ(audit[audit.size() - 2].details, R"({"allowedEndpoints":null})");
  EXPECT_EQ(audit.back().details, R"({"maxConcurrency":null})");
}

TEST_F(KeyStore, SettingsChangeRefusals) {
  const int64_t id = create("k");
  // Taken after create(), which writes an audit row itself.
  const size_t audit_before = audit_rows().size();
  struct Case {
    int64_t id;
    std::optional<bool> enabled;
    std::optional<Endpoints> endpoints;
    const char* error;
  };
  // The cases are a call with no setting, an id without a row, and a blank endpoint beside a valid
  // enabled value. The last is refused as a whole.
  const Case cases[] = {
      {id, std::nullopt, std::nullopt, "At least one of enabled, allowedEndpoints or maxConcurrency is required"},
      {id + 100, true, std::nullopt, "API key not found"},
      {id, true, Endpoints(std::vector<std::string>{"ok", ""}),
       "allowedEndpoints must not contain empty endpoint IDs"},
  };
  for (const auto& c : cases) {
    auto result = update(c.id, c.enabled, c.endpoints, std::nullopt);
    // Ends the test on an unexpected success, because there would be no error to read below.
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(audit_rows().size(), audit_before);
  EXPECT_EQ(column(id, "enabled"), "1");
}

TEST_F(KeyStore, WildcardKeyRefusesEndpointsDeletionAndReveal) {
  const int64_t wildcard = wildcard_id();
  // Endpoints() arrives in update() as "given as none". Even clearing the list is refused, so it
  // is the presence of the setting that counts and not its value.
  for (const Endpoints& endpoints : {Endpoints(std::vector<std::string>{"openai"}), Endpoints()}) {
    auto result = update(wildcard, false, endpoints, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cannot set endpoint restrictions on wildcard key");
  }
  // The refused calls also asked for enabled = false. The flag is still 1, so a refusal applies no
  // part of the request.
  EXPECT_EQ(column(wildcard, "enabled"), "1");
  // Holds only because the wildcard key's own row comes without a creation entry, and because
  // refusals are not logged.
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(all_events().empty());

  auto removed = api_keys::delete_api_key(db_path(), wildcard, std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Cannot delete wildcard key");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys WHERE is_wildcard = 1"), 1);

  // The call succeeds with an absent value: having no key to show is not an error.
  auto revealed = api_keys::reveal_api_key(db_path(), home(), wildcard);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(*revealed, std::nullopt);

  // The enabled flag and the limit may change.
  ASSERT_TRUE(update(wildcard, false, std::nullopt, std::optional<int64_t>(4)));
  EXPECT_EQ(column(wildcard, "enabled"), "0");
  EXPECT_EQ(column(wildcard, "max_concurrency"), "4");
}

TEST_F(KeyStore, DeletionKeepsTheAuditTrailWithoutTheKeyId) {
  const int64_t id = create("Gone");
  ASSERT_TRUE(update(id, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(api_keys::delete_api_key(db_path(), id, std::string_view("10.0.0.1")));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys WHERE id = " + std::to_string(id)), 0);

  auto audit = audit_rows();
  // The creation, the disabling and the deletion.
  ASSERT_EQ(audit.size(), 3u);
  // The id is cleared in the rows written before the deletion too, so the name is what still ties
  // the history together.
  for (const auto& row : audit) {
    EXPECT_EQ(row.key_id, std::nullopt) << row.operation;
    EXPECT_EQ(row.key_name, "Gone");
  }
  EXPECT_EQ(audit.back().operation, "delete");
  EXPECT_EQ(audit.back().ip_address, "10.0.0.1");
  const auto last = all_events().back();
  EXPECT_EQ(last.type, "api_key_deleted");
  EXPECT_EQ(last.title, "API key deleted");
  EXPECT_EQ(last.message, "Deleted API key Gone");
  // The event, unlike the audit rows, keeps the id of the deleted key.
  EXPECT_EQ(last.api_key_id, id);

  // Deleting twice is an error, not a quiet success.
  auto again = api_keys::delete_api_key(db_path(), id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "API key not found");
}

TEST_F(KeyStore, RevealGivesAbsentForUnknownIdsAndForAReplacedKeyFile) {
  auto created = api_keys::create_api_key(db_path(), home(), "r", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(created);
  // An unknown id gives a success without a value here, whereas an update or a deletion reports
  // "API key not found".
  auto unknown = api_keys::reveal_api_key(db_path(), home(), created->id + 50);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);

  // The row and its ciphertext stay as they were and only the key file changes. A ciphertext that
  // can no longer be read gives absent too.
  write_file(key_file(), "unusable");
  auto revealed = api_keys::reveal_api_key(db_path(), home(), created->id);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(*revealed, std::nullopt);

  // A database that cannot be opened is a real error, and its message carries the full path.
  auto broken = api_keys::reveal_api_key(db.dir() / "missing" / "gateway.db", home(), created->id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "failed to open db " + (db.dir() / "missing" / "gateway.db").string());
}

TEST(KeyHelpers, HashAndMasks) {
  // The well-known SHA-256 test value for "abc", which shows that neither a salt nor a prefix is
  // mixed in.
  EXPECT_EQ(api_keys::hash_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // Prefix and suffix are joined by four asterisks. One absent part adds nothing, while two absent
  // parts give eight asterisks instead of four.
  EXPECT_EQ(api_keys::mask_key(std::string_view("sk-qor"), std::string_view("wxyz")), "sk-qor****wxyz");
  EXPECT_EQ(api_keys::mask_key(std::string_view("WILD"), std::nullopt), "WILD****");
  EXPECT_EQ(api_keys::mask_key(std::nullopt, std::string_view("KEY")), "****KEY");
  EXPECT_EQ(api_keys::mask_key(std::nullopt, std::nullopt), "********");

  struct Case {
    std::string_view text, masked;
  };
  // Shows the first six and the last four characters. A shorter text is repeated at both ends, as
  // with "abc", and ten characters just fill both. The Chinese text has eleven characters, so only
  // 五 is hidden, and counting characters keeps the cut from splitting one.
  const Case cases[] = {
      {"sk-qora-abcdefghijklmnopqrstuvwxyz012345", "sk-qor****2345"},
      {"abc", "abc****abc"},
      {"0123456789", "012345****6789"},
      {"", "****"},
      {"密钥一二三四五六七八九", "密钥一二三四****六七八九"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_keys::mask_revealed_key(c.text), c.masked) << c.text;
}

TEST_F(KeyStore, StoredTimestampsOfEveryStorageClassReadAsUtcTexts) {
  struct Case {
    std::string sql_value;
    std::optional<std::string> expected;
  };
  // Numbers are milliseconds, whether stored as integer, real or text, and a fraction of a
  // millisecond is cut off: 1765315815123.9 reads as .123. Texts with an offset move to UTC, so
  // 05:30:15.5 at +08:00 becomes 21:30:15.500 of the day before, and microseconds survive. Zero,
  // negative or far too large numbers, blobs and blanks give absent. Any other text comes back
  // trimmed but otherwise unchanged.
  const Case cases[] = {
      {"1765315815123", "2025-12-09T21:30:15.123+00:00"},
      {"1765315815000", "2025-12-09T21:30:15+00:00"},
      {"'1765315815123'", "2025-12-09T21:30:15.123+00:00"},
      {"' +1765315815000 '", "2025-12-09T21:30:15+00:00"},
      {"1765315815123.9", "2025-12-09T21:30:15.123+00:00"},
      {"'1765315815123.9'", "2025-12-09T21:30:15.123+00:00"},
      {"'2025-12-10T05:30:15.5+08:00'", "2025-12-09T21:30:15.500+00:00"},
      {"'2025-12-09T21:30:15.123456Z'", "2025-12-09T21:30:15.123456+00:00"},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"0.5", std::nullopt},
      {"999999999999999999", std::nullopt},
      {"NULL", std::nullopt},
      {"X'31'", std::nullopt},
      {"'   '", std::nullopt},
      {"'yesterday'", "yesterday"},
      {"' not a time '", "not a time"},
  };
  auto connection = db.raw();
  for (const auto& c : cases) {
    // Selecting a literal keeps its storage class. Going through a table could convert it by the
    // column's affinity.
    auto statement = connection.prepare("SELECT " + c.sql_value);
    ASSERT_TRUE(statement) << c.sql_value;
    // The statement must stand on a row before a column can be read.
    ASSERT_TRUE(*statement->step());
    auto iso = api_keys::row_timestamp_to_iso(*statement, 0);
    ASSERT_TRUE(iso) << c.sql_value;
    EXPECT_EQ(*iso, c.expected) << c.sql_value;
  }
  auto statement = connection.prepare("SELECT 1");
  ASSERT_TRUE(*statement->step());
  // The row has only column 0. An index out of range is an error, unlike a NULL value, which is a
  // success without a value.
  EXPECT_FALSE(api_keys::row_timestamp_to_iso(*statement, 1));
}

}  // namespace
