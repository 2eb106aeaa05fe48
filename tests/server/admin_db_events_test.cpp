// Database facts, compaction and the event log through the real server.
#include <gtest/gtest.h>

#include <thread>

#include "admin_fixture.h"
#include "core/events/event_log.h"
#include "core/util/json.h"

namespace {

using namespace admin_test;

// Exercises the database and event routes of a running gateway over HTTP, after seeding their
// tables with SQL run straight on the same database file. The compaction tests fill request_logs,
// call the compact route, and then compare page figures or count rows. The event tests share a
// fixture that gives each test its own gateway with 210 events, and they read ids and the next
// cursor through one helper. Replies whose key order matters are parsed as ordered JSON, so the
// order the server wrote is what gets compared.
std::vector<std::string> keys_in_order(const std::string& body) {
  auto value = util::parse_ordered_json(body);
  EXPECT_TRUE(value) << body;
  std::vector<std::string> keys;
  if (value) {
    for (const auto& [key, _] : value->items()) keys.push_back(key);
  }
  return keys;
}

TEST(DbRoutes, InfoAndCompaction) {
  TestGateway gw;
  // Each of the 300 rows carries a 2000-character error text, about 600 KB in all. Deleting them
  // afterwards leaves whole pages on the freelist, which the freelistPages check below needs to
  // see.
  exec_sql(gw,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO request_logs (timestamp, endpoint, provider, model, error) "
           "SELECT i, 'a', 'p', 'm', printf('%.2000c', 'x') FROM n");
  exec_sql(gw, "DELETE FROM request_logs");

  auto info = get(gw, "/api/db/info");
  EXPECT_EQ(info.status, 200);
  const std::vector<std::string> info_keys{"fileSizeBytes", "freelistPages", "memoryRssBytes", "pageCount",
                                           "pageSize",      "sizeBytes",     "totalBytes",     "walSizeBytes"};
  EXPECT_EQ(keys_in_order(info.body), info_keys);
  auto before = *util::parse_json(info.body);
  EXPECT_GT(before.at("freelistPages").get<int64_t>(), 0);
  // sizeBytes is derived from the page count, so it includes free pages; totalBytes instead adds
  // the main file and the write-ahead log.
  EXPECT_EQ(before.at("sizeBytes"), before.at("pageCount").get<int64_t>() * before.at("pageSize").get<int64_t>());
  EXPECT_EQ(before.at("totalBytes"),
            before.at("fileSizeBytes").get<uint64_t>() + before.at("walSizeBytes").get<uint64_t>());
  EXPECT_TRUE(before.at("memoryRssBytes").is_number());

  auto compacted = post(gw, "/api/db/compact");
  EXPECT_EQ(compacted.status, 200);
  std::vector<std::string> compact_keys = info_keys;
  // Index 6 lies between "sizeBytes" (5) and "totalBytes" (6), the alphabetical place of
  // "success"; the reply otherwise has the same keys as the info route.
  compact_keys.insert(compact_keys.begin() + 6, "success");
  EXPECT_EQ(keys_in_order(compacted.body), compact_keys);
  auto after = *util::parse_json(compacted.body);
  EXPECT_EQ(after.at("success"), true);
  EXPECT_EQ(after.at("freelistPages"), 0);
  EXPECT_LT(after.at("pageCount").get<int64_t>(), before.at("pageCount").get<int64_t>());
}

TEST(DbRoutes, WritesDuringACompactionLand) {
  TestGateway gw;
  exec_sql(gw,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO request_logs (timestamp, endpoint, provider, model, error) "
           "SELECT i, 'a', 'p', 'm', printf('%.500c', 'x') FROM n");
  // Written by the compactor thread and read by the insert loop, hence atomic.
  std::atomic<bool> compacting{true};
  std::thread compactor([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(gw, "/api/db/compact").status, 200);
    compacting = false;
  });
  int written = 0;
  // Inserts run for as long as the compactions do, and at least five times: if all three
  // compactions end after two inserts, three more still follow.
  while (compacting || written < 5) {
    auto id = testkit::LogRows(db_path(gw)).insert(LogRow(1).endpoint("w").input);
    ASSERT_TRUE(id) << id.error().full_text();
    ++written;
  }
  compactor.join();
  // The seeded rows have endpoint 'a', so the count covers just this loop's rows; a lower number
  // would mean that an insert reported as done was lost.
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_logs WHERE endpoint = 'w'"), written);
}

class EventRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // 210 events: ids 1..210, every third one a warning.
    exec_sql(gw,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
             "INSERT INTO gateway_events (created_at, type, level) "
             "SELECT 1000 + i, CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END, "
             "CASE WHEN i % 3 = 0 THEN 'warn' ELSE 'info' END FROM n");
  }

  // Appends `query` as it stands, so it must be empty or begin with '?'. When `next` is given, a
  // null nextCursor becomes nullopt, which means there is no further page.
  std::vector<int64_t> ids(const std::string& query, std::optional<int64_t>* next = nullptr) {
    auto res = get(gw, "/api/events" + query);
    EXPECT_EQ(res.status, 200) << query;
    auto page = util::parse_json(res.body);
    EXPECT_TRUE(page) << res.body;
    std::vector<int64_t> out;
    for (const auto& event : page->at("events")) out.push_back(event.at("id").get<int64_t>());
    if (next) {
      const auto& cursor = page->at("nextCursor");
      *next = cursor.is_null() ? std::nullopt : std::optional<int64_t>(cursor.get<int64_t>());
    }
    return out;
  }

  TestGateway gw;
};

TEST_F(EventRoutes, LimitAndCursorRules) {
  struct Case {
    std::string query;
    size_t size;
    int64_t first;
  };
  // A limit that is empty, unreadable or too large for an integer falls back to 50, while a
  // readable one is clamped to 1..200. "%2B7" is "+7" and is read; "%2010" is " 10" and is not.
  // The cursor is exclusive (100 starts at 99) and is ignored unless positive. Level matches
  // exactly, but a blank one is no filter.
  const Case cases[] = {
      {"", 50, 210},
      {"?limit=", 50, 210},
      {"?limit=abc", 50, 210},
      {"?limit=%2010", 50, 210},
      {"?limit=99999999999999999999", 50, 210},
      {"?limit=0", 1, 210},
      {"?limit=-5", 1, 210},
      {"?limit=500", 200, 210},
      {"?limit=%2B7", 7, 210},
      {"?limit=3&cursor=0", 3, 210},
      {"?limit=3&cursor=-3", 3, 210},
      {"?limit=3&cursor=x", 3, 210},
      {"?limit=3&cursor=100", 3, 99},
      {"?limit=3&level=warn", 3, 210},
      {"?limit=3&level=WARN", 0, 0},
      {"?limit=3&level=warn%20", 0, 0},
      {"?limit=3&level=%20%20", 3, 210},
      {"?limit=3&type=odd&level=warn", 3, 207},
  };
  for (const auto& c : cases) {
    auto got = ids(c.query);
    EXPECT_EQ(got.size(), c.size) << c.query;
    if (!got.empty()) {
      EXPECT_EQ(got.front(), c.first) << c.query;
    }
  }
}

TEST_F(EventRoutes, PagesByNextCursorWithoutGapsOrRepeats) {
  std::vector<int64_t> seen;
  std::optional<int64_t> cursor;
  int pages = 0;
  // The bound of 100 pages makes a cursor that never ends fail the test instead of looping
  // forever.
  do {
    std::optional<int64_t> next;
    auto page = ids("?limit=7&type=even" + (cursor ? "&cursor=" + std::to_string(*cursor) : std::string()), &next);
    seen.insert(seen.end(), page.begin(), page.end());
    if (next) {
      EXPECT_EQ(*next, page.back());
    }
    cursor = next;
    ++pages;
  } while (cursor && pages < 100);
  std::vector<int64_t> expected;
  for (int64_t id = 210; id >= 2; id -= 2) expected.push_back(id);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(pages, 15);  // 105 events, exactly 7 per page: the last full page has no cursor

  std::optional<int64_t> next;
  // Below cursor 11 lie ids 10 to 1, exactly one full page, so no cursor follows. A limit of 200
  // from the top ends at id 11 with ten events left, so there the cursor is 11.
  EXPECT_EQ(ids("?limit=10&cursor=11", &next).size(), 10u);
  EXPECT_FALSE(next);
  ids("?limit=200", &next);
  EXPECT_EQ(next, 11);
}

TEST_F(EventRoutes, EventFormAndDetails) {
  events::RecordEventInput input;
  // Older than every seeded event (1001 to 1210), yet it comes back first below: the newest event
  // is the one with the highest id, not the latest time.
  input.created_at = 5;
  input.type = "api_key_created";
  input.source = "api-keys";
  input.title = "API key created";
  input.api_key_id = 9;
  input.details = util::Json{{"b", 1}, {"a", "x"}};
  auto id = events::record_event(db_path(gw), input);
  ASSERT_TRUE(id);
  EXPECT_EQ(get(gw, "/api/events?limit=1").body,
            fmt::format(R"({{"events":[{{"apiKeyId":9,"apiKeyName":null,"apiKeyValue":null,"createdAt":5,)"
                        R"("details":{{"a":"x","b":1}},"endpoint":null,"id":{},"ipAddress":null,"level":"info",)"
                        R"("message":null,"mode":null,"source":"api-keys","title":"API key created",)"
                        R"("type":"api_key_created","userAgent":null}}],"nextCursor":{}}})",
                        *id, *id));
  // Plain SQL puts text in details that is not JSON; the route then returns that text as a JSON
  // string instead of failing.
  exec_sql(gw, "INSERT INTO gateway_events (created_at, type, details) VALUES (6, 'raw', 'not json {')");
  auto raw = util::parse_json(get(gw, "/api/events?limit=1&type=raw").body);
  EXPECT_EQ(raw->at("events")[0].at("details"), "not json {");
}

}  // namespace
