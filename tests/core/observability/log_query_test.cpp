// Request log reads and deletes on a real file: filters, clamps, the export row by row, the
// detail, the two clean-ups and the reading of legacy rows.
#include <gtest/gtest.h>

#include "support/log_rows.h"
#include "support/temp_db.h"
#include "core/observability/daily_metrics.h"
#include "core/observability/log_query.h"
#include "core/observability/payload.h"
#include "core/observability/request_log.h"
#include "core/util/json.h"

using testkit::TempDb;
using observability::LogQuery;

namespace {

class LogQueries : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  // One row through the log writer's operations.
  int64_t log(int64_t timestamp, std::optional<int64_t> status, std::optional<std::string> error = std::nullopt,
              std::string provider = "p", std::optional<int64_t> key_id = std::nullopt) {
    // The row is written in two steps, as for a live request. Passing no status leaves status_code
    // NULL even after the completion, which is how the tests make an unfinished request.
    observability::RequestLogInput input;
    input.timestamp = timestamp;
    input.endpoint = "anthropic";
    input.provider = std::move(provider);
    input.model = "m";
    input.api_key_id = key_id;
    auto id = rows.insert(input);
    EXPECT_TRUE(id) << id.error().full_text();
    observability::RequestLogUpdate update;
    update.status_code = status;
    update.error = std::move(error);
    EXPECT_TRUE(rows.complete(*id, update));
    return *id;
  }

  // Gives the ids in the order the query returns them. It also checks that the total equals the
  // number of items, so it suits only queries whose matches all fit on one page.
  std::vector<int64_t> ids(const LogQuery& query) {
    auto page = observability::query_logs(db.path(), query);
    EXPECT_TRUE(page) << page.error().full_text();
    std::vector<int64_t> out;
    // A failed read is already recorded as a test failure above; returning here avoids reading a
    // page that does not exist.
    if (!page) return out;
    for (const auto& record : page->items) out.push_back(record.id);
    EXPECT_EQ(page->total, static_cast<int64_t>(out.size()));
    return out;
  }

  // The database must be declared before the row writer, which takes its path during construction.
  // Both exist before SetUp creates the schema.
  TempDb db;
  testkit::LogRows rows{db.path()};
};

}  // namespace

// Placeholders are bound by position, so the clause and its parameters must keep the same order.
// Here seven question marks meet seven texts, numbers included, and the provider keeps its spaces.
TEST(LogFilters, ConditionsComeInTheirFixedOrderWithTextParameters) {
  struct Case {
    const char* name;
    LogQuery query;
    std::string clause;
    std::vector<std::string> params;
  };
  LogQuery all;
  all.provider = " p ";
  all.endpoint = "openai";
  all.model = "m";
  all.status = "success";
  all.from = 10;
  all.to = -20;
  all.api_key_ids = std::vector<int64_t>{3, 7};
  LogQuery error_status;
  error_status.status = "error";
  LogQuery odd_status;
  // An unknown status adds no condition, so it matches every row instead of none.
  odd_status.status = "Error";
  LogQuery empty_keys;
  // An empty list counts as no key filter. Treated as a real list it would match nothing.
  empty_keys.api_key_ids = std::vector<int64_t>{};
  const Case cases[] = {
      {"none", LogQuery{}, "", {}},
      {"every filter", all,
       "WHERE provider = ? AND endpoint = ? AND model = ? AND status_code IS NOT NULL AND "
       "status_code < 400 AND error IS NULL AND timestamp >= ? AND timestamp <= ? AND "
       "api_key_id IN (?, ?)",
       {" p ", "openai", "m", "10", "-20", "3", "7"}},
      {"error", error_status, "WHERE (error IS NOT NULL OR status_code >= 400)", {}},
      {"status in another letter case", odd_status, "", {}},
      {"empty key list", empty_keys, "", {}},
  };
  for (const auto& c : cases) {
    const auto filters = observability::build_log_filters(c.query);
    EXPECT_EQ(filters.clause, c.clause) << c.name;
    EXPECT_EQ(filters.params, c.params) << c.name;
  }
}

// Four rows cover the status cases: plain success, success code with an error text, failure code,
// and no code yet. Results are expected newest first.
TEST_F(LogQueries, StatusTimeAndKeyFilters) {
  const int64_t ok = log(1000, 200);
  const int64_t ok_with_error = log(2000, 200, "stream cut");
  const int64_t failed = log(3000, 500, std::nullopt, "q", 7);
  // With neither a status code nor an error, this row belongs to neither "success" nor "error"; it
  // shows up only when status is not filtered.
  const int64_t unfinished = log(4000, std::nullopt, std::nullopt, "p", 3);

  LogQuery error;
  error.status = "error";
  EXPECT_EQ(ids(error), (std::vector<int64_t>{failed, ok_with_error}));
  LogQuery success;
  success.status = "success";
  EXPECT_EQ(ids(success), (std::vector<int64_t>{ok}));
  LogQuery other;
  other.status = "Error";
  EXPECT_EQ(ids(other), (std::vector<int64_t>{unfinished, failed, ok_with_error, ok}));

  LogQuery window;
  window.from = 2000;
  window.to = 3000;
  // Both bounds are inclusive: the rows at 2000 and 3000 stay, those at 1000 and 4000 go.
  EXPECT_EQ(ids(window), (std::vector<int64_t>{failed, ok_with_error}));
  LogQuery reversed;
  reversed.from = 3000;
  reversed.to = 2000;
  // Reversed bounds are not swapped; they simply match nothing.
  EXPECT_EQ(ids(reversed), (std::vector<int64_t>{}));

  LogQuery keys;
  keys.api_key_ids = std::vector<int64_t>{3, 7};
  // Rows without a key id never match a key list, so the first two rows drop out.
  EXPECT_EQ(ids(keys), (std::vector<int64_t>{unfinished, failed}));
  keys.api_key_ids = std::vector<int64_t>{};
  EXPECT_EQ(ids(keys).size(), 4u);

  LogQuery provider;
  provider.provider = "q";
  EXPECT_EQ(ids(provider), (std::vector<int64_t>{failed}));
}

TEST_F(LogQueries, PagesAndExportsClampInsteadOfRefusing) {
  // 5005 rows exceed both the page cap of 200 and the export cap of 5000. One statement makes them
  // all, with ids and timestamps both running from 1 to 5005, so the newest row is id 5005.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5005) "
          "INSERT INTO request_logs (timestamp, endpoint, provider, model, stream) "
          "SELECT i, 'anthropic', 'p', 'm', 0 FROM n");
  struct Case {
    int64_t limit;
    int64_t offset;
    size_t items;
    int64_t first_id;
  };
  // Limits 0 and -4 become 1, and 1000 becomes 200. Offset -5 becomes 0, while offset 5 skips ids
  // 5005 down to 5001 and starts at 5000.
  for (const auto& c : {Case{0, 0, 1, 5005}, Case{-4, 0, 1, 5005}, Case{1000, 0, 200, 5005},
                        Case{10, -5, 10, 5005}, Case{10, 5, 10, 5000}}) {
    LogQuery query;
    query.limit = c.limit;
    query.offset = c.offset;
    auto page = observability::query_logs(db.path(), query);
    ASSERT_TRUE(page) << page.error().full_text();
    // The total counts every match, whatever the limit and offset.
    EXPECT_EQ(page->total, 5005);
    ASSERT_EQ(page->items.size(), c.items) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->items.front().id, c.first_id);
  }
  // An export raises 0 to 1 as a page does, but cuts 10000 to 5000 instead of 200. Had the offset
  // of 100 applied, the first id would be 4905.
  for (auto [limit, expected] : {std::pair<int64_t, size_t>{0, 1}, {10000, 5000}, {3, 3}}) {
    LogQuery query;
    query.limit = limit;
    query.offset = 100;  // the export ignores it
    std::vector<int64_t> exported;
    auto read = observability::for_each_export_log(db.path(), query, [&](observability::ExportLogRecord&& record) {
      exported.push_back(record.record.id);
      return util::ok();
    });
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(exported.size(), expected);
    EXPECT_EQ(exported.front(), 5005);
  }
}

// Three kinds of row are exported: one with all four bodies, one whose payload row holds only
// NULLs, and one with no payload row.
TEST_F(LogQueries, ExportHandsOverRowsOneByOneWithTheirBodies) {
  const int64_t with_bodies = log(1000, 200);
  ASSERT_TRUE(rows.store_bodies(with_bodies, {"req", "up req", "up resp", "resp"}));
  const int64_t all_null = log(2000, 200);
  db.exec("INSERT INTO request_payloads (request_id) VALUES (" + std::to_string(all_null) + ")");
  const int64_t without_row = log(3000, 200);

  std::vector<std::pair<int64_t, bool>> seen;
  LogQuery query;
  query.limit = 10;
  auto exported = observability::for_each_export_log(db.path(), query, [&](observability::ExportLogRecord&& item) {
    // A payload row of nothing but NULLs is handed over as no payload, just like a missing one.
    seen.emplace_back(item.record.id, item.payload.has_value());
    if (item.payload) {
      EXPECT_EQ(item.payload->client_request, "req");
      EXPECT_EQ(item.payload->upstream_request, "up req");
      EXPECT_EQ(item.payload->upstream_response, "up resp");
      EXPECT_EQ(item.payload->client_response, "resp");
    }
    return util::ok();
  });
  ASSERT_TRUE(exported) << exported.error().full_text();
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, bool>>{{without_row, false}, {all_null, false},
                                                         {with_bodies, true}}));

  // The count comes first and matches the rows handed over, limit included.
  std::vector<std::string> events;
  // Three rows match, but the announced count must be 2, since only two will follow.
  query.limit = 2;
  auto counted = observability::for_each_export_log(
      db.path(), query,
      [&](observability::ExportLogRecord&& item) {
        // Both callbacks append to the same list, so the comparison below also proves that the
        // count arrives before the first row.
        events.push_back("row " + std::to_string(item.record.id));
        return util::ok();
      },
      [&](uint64_t count) {
        events.push_back("count " + std::to_string(count));
        return util::ok();
      });
  ASSERT_TRUE(counted) << counted.error().full_text();
  EXPECT_EQ(events, (std::vector<std::string>{"count 2", "row " + std::to_string(without_row),
                                              "row " + std::to_string(all_null)}));
  query.limit = 10;
  // When nothing matches, the count callback still runs, with 0.
  query.provider = "nobody";
  events.clear();
  ASSERT_TRUE(observability::for_each_export_log(
      db.path(), query, [&](observability::ExportLogRecord&&) { return util::ok(); },
      [&](uint64_t count) {
        events.push_back("count " + std::to_string(count));
        return util::ok();
      }));
  EXPECT_EQ(events, (std::vector<std::string>{"count 0"}));
  // Without this reset no row would match, and the failing sink below would never be called.
  query.provider.reset();

  // A sink that fails stops the export with its error.
  int calls = 0;
  auto stopped = observability::for_each_export_log(db.path(), query, [&](observability::ExportLogRecord&&) {
    ++calls;
    return util::Result<void>(util::make_error("disk full"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
  // Three rows match, so a single call shows that the export stopped at the first failure.
  EXPECT_EQ(calls, 1);
}

TEST_F(LogQueries, DetailReadsLegacyRowsAndWritesEveryKey) {
  // A row from before the stream column existed, with its bodies stored as plain text in the
  // legacy columns, and tpot stored as an integer.
  db.exec("INSERT INTO request_logs (id, timestamp, endpoint, provider, model, stream, tpot_ms) "
          "VALUES (5, 42, 'anthropic', 'p', 'm', NULL, 12)");
  db.exec("INSERT INTO request_payloads (request_id, prompt, response) VALUES (5, 'old prompt', 'old answer')");
  auto detail = observability::get_log_detail(db.path(), 5);
  ASSERT_TRUE(detail) << detail.error().full_text();
  // The outer result tells whether the read worked, the inner optional whether the row exists. An
  // unknown id, such as 6 below, is therefore a success with nothing in it.
  ASSERT_TRUE(detail->has_value());
  const auto& found = **detail;
  EXPECT_FALSE(found.record.stream);
  EXPECT_EQ(found.record.tpot_ms, 12.0);
  ASSERT_TRUE(found.payload);
  // The legacy prompt and response columns fill the client's two bodies; the upstream bodies have
  // no legacy counterpart here and stay null.
  EXPECT_EQ(found.payload->client_request, "old prompt");
  EXPECT_EQ(found.payload->client_response, "old answer");

  // The ordered JSON type keeps insertion order, so comparing text fixes the key order too. Absent
  // values are written as null, not left out, and the integer 12 comes out as 12.0.
  util::OrderedJson json = found;
  EXPECT_EQ(util::dump_json(json),
            "{\"id\":5,\"timestamp\":42,\"session_id\":null,\"endpoint\":\"anthropic\",\"provider\":\"p\","
            "\"model\":\"m\",\"client_model\":null,\"stream\":false,\"latency_ms\":null,\"status_code\":null,"
            "\"input_tokens\":null,\"output_tokens\":null,\"cached_tokens\":null,\"cache_read_tokens\":0,"
            "\"cache_creation_tokens\":0,\"ttft_ms\":null,\"tpot_ms\":12.0,\"error\":null,"
            "\"error_source\":null,\"api_key_id\":null,\"api_key_name\":null,\"api_key_value\":null,"
            "\"payload\":{\"client_request\":\"old prompt\",\"upstream_request\":null,"
            "\"upstream_response\":null,\"client_response\":\"old answer\"}}");

  auto missing = observability::get_log_detail(db.path(), 6);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // An integer where a body belongs fails the whole read, naming the column.
  db.exec("UPDATE request_payloads SET upstream_request = 7");
  auto broken = observability::get_log_detail(db.path(), 5);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("upstream_request"), std::string::npos) << broken.error().message;
}

// One unreadable row spoils the whole read, although the other row is fine: neither the page nor
// the export skips it.
TEST_F(LogQueries, AValueOfTheWrongStorageClassFailsTheWholePage) {
  log(1000, 200);
  db.exec("INSERT INTO request_logs (timestamp, endpoint, provider, model, latency_ms) "
          "VALUES (2000, 'anthropic', 'p', 'm', 'slow')");
  auto page = observability::query_logs(db.path(), LogQuery{});
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message.find("latency_ms"), std::string::npos) << page.error().message;
  EXPECT_FALSE(observability::for_each_export_log(db.path(), LogQuery{},
                                                  [](observability::ExportLogRecord&&) { return util::ok(); }));
}

TEST_F(LogQueries, CleanupCutOffAndClearing) {
  // The cut-off is exclusive: the row one millisecond before it goes, and the row exactly on it
  // stays.
  const int64_t cutoff = 1'700'000'000'000;
  const int64_t older = log(cutoff - 1, 200);
  log(cutoff, 200);
  log(cutoff + 1, 200);
  ASSERT_TRUE(rows.store_bodies(older, {"x", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(rows.add_daily_metrics("anthropic", 1, {}));
  auto removed = observability::cleanup_logs_before(db.path(), cutoff);
  ASSERT_TRUE(removed);
  // Only log rows are counted. The payload row removed along with the log row does not add to the
  // 1.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(db.count("SELECT MIN(timestamp) FROM request_logs"), cutoff);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_payloads"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM daily_metrics"), 1);  // the cleanup keeps daily totals

  // Unlike the clean-up, clearing also removes the daily totals and reports a count for each
  // table. Repeating it on empty tables succeeds with zeros.
  auto cleared = observability::clear_all_logs(db.path());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->request_logs, 2);
  EXPECT_EQ(cleared->daily_metrics, 1);
  auto again = observability::clear_all_logs(db.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request_logs, 0);
  EXPECT_EQ(again->daily_metrics, 0);
  // The next request after the emptying starts a fresh daily row.
  ASSERT_TRUE(rows.add_daily_metrics("anthropic", 1, {}));
  // A count of 1, not 2, shows that nothing of the earlier total survived.
  EXPECT_EQ(db.count("SELECT request_count FROM daily_metrics"), 1);
}
