// Event log on a real file: recording defaults, paging by cursor, filters and the JSON form.
#include <gtest/gtest.h>

#include "support/temp_db.h"
#include "core/events/event_log.h"
#include "core/util/time.h"

using testkit::TempDb;

namespace {

// Tests recording and listing of events against a database file, with a fixture that hides the
// error handling of both calls. The helpers report a failed call as a test failure and return a
// harmless value, so tests can compare ids directly. GoogleTest builds a new fixture for each
// test, so ids start at 1 and the expected lists can be written as literals. Tests that need a
// failure, or rows the recorder wouldn't write, go past the helpers to the library or to plain
// SQL.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  int64_t record(events::RecordEventInput input) {
    auto id = events::record_event(db.path(), input);
    EXPECT_TRUE(id) << id.error().full_text();
    // -1 can't be mistaken for a row written by these tests, whose ids count up from 1.
    return id ? *id : -1;
  }
  // Leaving `level` out passes an empty optional, which lets a test see the recorder's own
  // default.
  int64_t record(std::string type, std::optional<std::string> level = std::nullopt) {
    events::RecordEventInput input;
    input.type = std::move(type);
    input.level = std::move(level);
    return record(std::move(input));
  }
  // Arguments go through unchanged, so clamping and blank filters are handled by the library and
  // not by this helper.
  events::EventsPage list(int64_t limit, std::optional<int64_t> cursor = std::nullopt,
                          std::optional<std::string_view> level = std::nullopt,
                          std::optional<std::string_view> type = std::nullopt) {
    auto page = events::list_events(db.path(), limit, cursor, level, type);
    EXPECT_TRUE(page) << page.error().full_text();
    return page ? std::move(*page) : events::EventsPage{};
  }
  static std::vector<int64_t> ids(const events::EventsPage& page) {
    std::vector<int64_t> out;
    for (const auto& event : page.events) out.push_back(event.id);
    return out;
  }

  TempDb db;
};

}  // namespace

TEST_F(EventLog, PagesByCursorUntilTheLastPageHasNoCursor) {
  // Creates ids 1 to 5. Pages run from the newest id down, and the cursor is the last id shown:
  // after 5 and 4 it is 4, and the next page starts at 3.
  for (int i = 0; i < 5; ++i) record("t");
  auto first = list(2);
  EXPECT_EQ(ids(first), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(first.next_cursor, 4);
  auto second = list(2, first.next_cursor);
  EXPECT_EQ(ids(second), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(second.next_cursor, 2);
  auto third = list(2, second.next_cursor);
  EXPECT_EQ(ids(third), (std::vector<int64_t>{1}));
  // The last page holds only id 1 and nothing older remains, so there is no cursor.
  EXPECT_FALSE(third.next_cursor);

  // Exactly `limit` matching events: a full page and no cursor.
  auto exact = list(5);
  EXPECT_EQ(exact.events.size(), 5u);
  EXPECT_FALSE(exact.next_cursor);
  // A cursor of 0 or below is ignored.
  EXPECT_EQ(ids(list(1, 0)), (std::vector<int64_t>{5}));
  EXPECT_EQ(ids(list(1, -7)), (std::vector<int64_t>{5}));
}

TEST_F(EventLog, LimitIsClampedToOneThroughTwoHundred) {
  // 205 rows exceed the largest page by five, so even a full page of 200 leaves rows behind and
  // must carry a cursor. Plain SQL adds them in one statement.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
          "INSERT INTO gateway_events (created_at, type) SELECT i, 't' FROM n");
  // Limits 0 and -3 are raised to 1, 500 is lowered to 200, and 200 itself is kept. Naming the
  // pair type on the first entry lets the others be bare braces.
  for (auto [limit, expected] : {std::pair<int64_t, size_t>{0, 1}, {-3, 1}, {500, 200}, {200, 200}}) {
    auto page = list(limit);
    EXPECT_EQ(page.events.size(), expected) << limit;
    EXPECT_TRUE(page.next_cursor) << limit;
  }
}

TEST_F(EventLog, FiltersCompareUntrimmedAndIgnoreBlankValues) {
  record("login", "warn");      // 1
  record("login", " warn");     // 2
  record("refused", "warn");    // 3
  record("login", "info");      // 4
  EXPECT_EQ(ids(list(10, std::nullopt, "   ")), (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(ids(list(10, std::nullopt, "")), (std::vector<int64_t>{4, 3, 2, 1}));
  // The leading space is part of the value, so only row 2 matches, and the plain `warn` filter
  // below skips that row.
  EXPECT_EQ(ids(list(10, std::nullopt, " warn")), (std::vector<int64_t>{2}));
  EXPECT_EQ(ids(list(10, std::nullopt, "warn")), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(ids(list(10, std::nullopt, std::nullopt, "login")), (std::vector<int64_t>{4, 2, 1}));
  // Cursor, level and type together.
  EXPECT_EQ(ids(list(10, 3, "warn", "login")), (std::vector<int64_t>{1}));
}

TEST_F(EventLog, RecordingDefaultsAndDetailsRoundTrip) {
  // The default time is read from the clock inside the call, so the test brackets it between two
  // readings instead of expecting an exact value.
  const int64_t before = util::now_ms();
  events::RecordEventInput full;
  full.created_at = 1234;
  full.type = "api_key_auth_failure";
  full.level = "";
  full.source = "proxy";
  full.ip_address = "127.0.0.1";
  full.api_key_id = 7;
  // `zeta` is given first on purpose: the stored text below has `alpha` first, which shows that
  // keys are sorted. The non-ASCII character must be stored unescaped.
  full.details = util::Json{{"zeta", 1}, {"alpha", util::Json::array({1, "两"})}};
  const int64_t full_id = record(full);
  const int64_t plain_id = record("plain");
  const int64_t after = util::now_ms();
  // Written with SQL because `details` in the input is a JSON value, which can't produce the bare
  // text `abc`.
  db.exec("INSERT INTO gateway_events (created_at, type, details) VALUES (1, 'raw', 'abc')");

  auto page = list(10);
  ASSERT_EQ(page.events.size(), 3u);
  // The newest id comes first even though its `created_at` is 1, the oldest time of the three, so
  // order follows the id and not the time.
  const auto& raw = page.events[0];
  EXPECT_EQ(raw.details, util::Json("abc"));  // not JSON: kept as a string
  const auto& plain = page.events[1];
  EXPECT_EQ(plain.id, plain_id);
  EXPECT_EQ(plain.level, "info");
  EXPECT_GE(plain.created_at, before);
  EXPECT_LE(plain.created_at, after);
  EXPECT_FALSE(plain.details);
  const auto& stored = page.events[2];
  EXPECT_EQ(stored.id, full_id);
  EXPECT_EQ(stored.created_at, 1234);
  EXPECT_EQ(stored.level, "");  // an empty level is kept, not defaulted
  EXPECT_EQ(stored.api_key_id, 7);
  // Reads the column itself, so the check covers the stored text and not just the value parsed
  // back from it.
  EXPECT_EQ(db.scalar("SELECT details FROM gateway_events WHERE id = 1"),
            "{\"alpha\":[1,\"两\"],\"zeta\":1}");

  // The ordered type keeps the event's fields in the order they were written, while `details`
  // keeps its sorted keys. Unset fields appear as null and are not left out.
  util::OrderedJson json = stored;
  EXPECT_EQ(util::dump_json(json),
            "{\"id\":1,\"createdAt\":1234,\"type\":\"api_key_auth_failure\",\"level\":\"\","
            "\"source\":\"proxy\",\"title\":null,\"message\":null,\"endpoint\":null,"
            "\"ipAddress\":\"127.0.0.1\",\"apiKeyId\":7,\"apiKeyName\":null,\"apiKeyValue\":null,"
            "\"userAgent\":null,\"mode\":null,\"details\":{\"alpha\":[1,\"两\"],\"zeta\":1}}");
  util::OrderedJson page_json = events::EventsPage{{}, std::nullopt};
  EXPECT_EQ(util::dump_json(page_json), "{\"events\":[],\"nextCursor\":null}");
}

TEST_F(EventLog, AValueOfTheWrongStorageClassFailsTheWholePage) {
  record("fine");
  // SQLite can hold text in a column meant for numbers, so this row is accepted and the trouble
  // appears only on reading.
  db.exec("INSERT INTO gateway_events (created_at, type) VALUES ('soon', 'broken')");
  // Calls the library directly, as the `list` helper would count the expected error as a failure.
  // The valid row is not returned on its own.
  auto page = events::list_events(db.path(), 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message.find("created_at"), std::string::npos) << page.error().message;
}

TEST_F(EventLog, OpenFailureIsReported) {
  events::RecordEventInput input;
  input.type = "t";
  // The parent folder `missing` doesn't exist, and SQLite creates a database file but not its
  // folders, so opening fails.
  auto id = events::record_event(db.dir() / "missing" / "x.db", input);
  ASSERT_FALSE(id);
  // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(id.error().message.rfind("failed to open db ", 0), 0u);
}
