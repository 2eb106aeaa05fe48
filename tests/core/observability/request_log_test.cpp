// The request log's write side on a real file: the row's two steps, the payload upsert, the
// stored body encoding and its reading rules, and the daily totals.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "support/log_rows.h"
#include "support/temp_db.h"
#include "core/observability/daily_metrics.h"
#include "core/observability/payload.h"
#include "core/observability/request_log.h"

using testkit::TempDb;
using observability::Bytes;

namespace {

// Copies the text byte for byte without compressing it, so a test can hand over a stored body that
// is plain text rather than a Brotli stream.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// GoogleTest builds a new fixture object for each test, so the row ids and totals asserted below
// start from an empty database. The member `rows` is constructed before `SetUp` runs, so
// constructing a `LogRows` has to work while the tables are not there yet.
class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  // Builds a `LogRows` of its own for each call instead of using the shared `rows`, which lets the
  // threads of the concurrency test call it at the same time. A failed insert is recorded without
  // stopping the test and comes back as -1.
  int64_t insert(const observability::RequestLogInput& input) {
    auto id = testkit::LogRows(db.path()).insert(input);
    EXPECT_TRUE(id) << id.error().full_text();
    return id ? *id : -1;
  }
  int64_t insert_plain() {
    observability::RequestLogInput input;
    input.timestamp = 1000;
    input.endpoint = "anthropic";
    input.provider = "p";
    input.model = "m";
    return insert(input);
  }
  // The four body columns as decoded texts, "NULL" for NULL.
  std::string bodies(int64_t id) {
    // Reads over a raw connection, so the check sees what is stored in the table and not what the
    // writer reports.
    auto connection = db.raw();
    auto statement = connection.prepare(
        "SELECT client_request, upstream_request, upstream_response, client_response "
        "FROM request_payloads WHERE request_id = ?1");
    statement->bind(1, id);
    // A step that yields no row means the payload row itself is absent, which is kept apart from a
    // row whose four columns are NULL.
    if (!*statement->step()) return "NO ROW";
    std::string out;
    for (int column = 0; column < 4; ++column) {
      auto blob = statement->column_opt_blob(column);
      EXPECT_TRUE(blob);
      if (column > 0) out += "|";
      // A column that holds bytes which cannot be read shows as "?", so it cannot pass for NULL or
      // for an empty body.
      out += blob->has_value() ? observability::decompress_payload(**blob).value_or("?") : "NULL";
    }
    return out;
  }

  // `db` must stay declared before `rows`: members are initialised in declaration order, and
  // `rows` takes its path from `db`. Destruction runs the other way, so `rows` goes first.
  TempDb db;
  testkit::LogRows rows{db.path()};
};

}  // namespace

// The columns are compared as one string joined with `||`. In SQL a NULL operand makes the whole
// result NULL, so one column left unset by mistake fails the entire comparison.
TEST_F(RequestLog, InsertThenFinalizeWritesEveryColumn) {
  observability::RequestLogInput input;
  input.timestamp = 1'700'000'000'123;
  input.session_id = "s-1";
  input.source_ip = "127.0.0.1";
  input.endpoint = "openai";
  input.provider = "prov";
  input.model = "up-model";
  input.client_model = "client-model";
  input.stream = true;
  input.api_key_id = 9;
  input.api_key_name = "ci";
  input.api_key_value = "ENC";
  const int64_t id = insert(input);
  EXPECT_EQ(id, 1);
  // Outcome columns start NULL, the two cache counts at 0.
  EXPECT_EQ(db.scalar("SELECT timestamp || '|' || session_id || '|' || source_ip || '|' || endpoint || '|' || "
                      "provider || '|' || model || '|' || client_model || '|' || stream || '|' || "
                      "api_key_id || '|' || api_key_name || '|' || api_key_value || '|' || "
                      "cache_read_tokens || '|' || cache_creation_tokens || '|' || "
                      "(latency_ms IS NULL AND status_code IS NULL AND error IS NULL) FROM request_logs"),
            "1700000000123|s-1|127.0.0.1|openai|prov|up-model|client-model|1|9|ci|ENC|0|0|1");

  observability::RequestLogUpdate update;
  update.latency_ms = 250;
  update.status_code = 200;
  update.input_tokens = 10;
  update.output_tokens = 20;
  update.cached_tokens = 3;
  update.cache_read_tokens = 3;
  update.cache_creation_tokens = 4;
  update.ttft_ms = 50;
  // 12.5 has an exact binary form, so its text is stable, and the `typeof` check below shows that
  // the fraction is stored as a real and not rounded to an integer.
  update.tpot_ms = 12.5;
  update.error = "boom";
  update.error_source = "upstream";
  ASSERT_TRUE(rows.complete(id, update));
  EXPECT_EQ(db.scalar("SELECT latency_ms || '|' || status_code || '|' || input_tokens || '|' || output_tokens || "
                      "'|' || cached_tokens || '|' || cache_read_tokens || '|' || cache_creation_tokens || "
                      "'|' || ttft_ms || '|' || typeof(tpot_ms) || ':' || tpot_ms || '|' || error || '|' || "
                      "error_source FROM request_logs"),
            "250|200|10|20|3|3|4|50|real:12.5|boom|upstream");

  // A finalize without values writes NULL over everything, the cache counts included.
  ASSERT_TRUE(rows.complete(id, {}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_logs WHERE latency_ms IS NULL AND status_code IS NULL "
                     "AND input_tokens IS NULL AND output_tokens IS NULL AND cached_tokens IS NULL "
                     "AND cache_read_tokens IS NULL AND cache_creation_tokens IS NULL AND ttft_ms IS NULL "
                     "AND tpot_ms IS NULL AND error IS NULL AND error_source IS NULL"),
            1);
  // An id without a row is no error and changes nothing.
  EXPECT_TRUE(rows.complete(999, update));
  // The count would be 2 if completing id 999 had inserted a row instead of updating none.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_logs"), 1);

  // Absent optional input values are stored as NULL, stream false as 0.
  observability::RequestLogInput bare;
  bare.endpoint = "anthropic";
  bare.provider = "p";
  bare.model = "m";
  const int64_t bare_id = insert(bare);
  // The table holds two rows by now, so the query has to select by id. The `IS NULL` chain gives 1
  // only when all six columns are NULL.
  EXPECT_EQ(db.scalar("SELECT (session_id IS NULL AND source_ip IS NULL AND client_model IS NULL AND "
                      "api_key_id IS NULL AND api_key_name IS NULL AND api_key_value IS NULL) || '|' || stream "
                      "FROM request_logs WHERE id = " + std::to_string(bare_id)),
            "1|0");
}

// An absent body leaves its column as it was. This is the opposite of `complete`, where an absent
// value overwrites the column with NULL, so the two calls must not be made to share one rule.
TEST_F(RequestLog, PayloadUpsertFillsColumnsWithoutErasingOthers) {
  const int64_t id = insert_plain();
  ASSERT_TRUE(rows.store_bodies(id, {"client req", "upstream req", std::nullopt, std::nullopt}));
  EXPECT_EQ(bodies(id), "client req|upstream req|NULL|NULL");
  ASSERT_TRUE(rows.store_bodies(id, {std::nullopt, std::nullopt, "upstream resp", "client resp"}));
  EXPECT_EQ(bodies(id), "client req|upstream req|upstream resp|client resp");
  // A second client request replaces only that column.
  ASSERT_TRUE(rows.store_bodies(id, {"client req 2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bodies(id), "client req 2|upstream req|upstream resp|client resp");
  EXPECT_EQ(db.scalar("SELECT (prompt IS NULL AND response IS NULL) FROM request_payloads"), "1");

  // Deleting the log row takes its payload row along.
  db.exec("DELETE FROM request_logs");
  // The statement above names only `request_logs`, so the removal of the payload row has to come
  // from the database schema.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_payloads"), 0);
}

TEST_F(RequestLog, PayloadUpsertErrors) {
  // All four absent: success, and no payload row is made.
  const int64_t id = insert_plain();
  EXPECT_TRUE(rows.store_bodies(id, {}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_payloads"), 0);
  // A body for a row that does not exist breaks the foreign key.
  auto orphan = rows.store_bodies(42, {"x", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
  // SQLite creates a database file but not its parent directory, so this path cannot be opened.
  // The error arrives as the result of `insert`, not from constructing `LogRows`.
  auto unopened = testkit::LogRows(db.dir() / "missing" / "x.db").insert({});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message, "failed to open db " + (db.dir() / "missing" / "x.db").string());
}

TEST(PayloadEncoding, CompressesAsOneBrotliStreamWithA22BitWindow) {
  // The long run makes compression easy to measure, and the three-byte character at the end shows
  // that multi-byte text survives the round trip.
  const std::string text = std::string(200'000, 'a') + "终";
  auto compressed = observability::compress_payload(text);
  ASSERT_TRUE(compressed);
  EXPECT_LT(compressed->size(), 2000u);
  // The stream header: WBITS 22 is written as the bit 1 followed by the 3-bit value 5.
  ASSERT_FALSE(compressed->empty());
  // Bits are read from the lowest up: the 1 sits in bit 0 and the value 5 in bits 1 to 3, so the
  // low half of the byte is 1 + 5 * 2 = 11, or 0x0b. The window is 17 + 5 = 22 bits.
  EXPECT_EQ((*compressed)[0] & 0x0f, 0x0b);
  EXPECT_EQ(observability::decompress_payload(*compressed), text);
}

// Three outcomes must stay distinct: no value for an absent or unreadable body, an empty string
// for a body that is there but empty, and the text otherwise. Text that was stored uncompressed is
// returned as it is if it is valid UTF-8.
TEST(PayloadEncoding, ReadingRules) {
  auto empty_stream = observability::compress_payload("");
  ASSERT_TRUE(empty_stream);
  EXPECT_FALSE(empty_stream->empty());
  // Byte 0xe9 opens a three-byte UTF-8 sequence that never follows, so this stream decompresses
  // correctly but its content is not valid text.
  auto latin1_stream = observability::compress_payload("caf\xe9");
  ASSERT_TRUE(latin1_stream);

  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"zero bytes", Bytes{}, ""},
      {"stream of the empty text", *empty_stream, ""},
      {"plain UTF-8 text", bytes_of("{\"model\":\"模型\"}"), "{\"model\":\"模型\"}"},
      {"neither Brotli nor UTF-8", Bytes{0xff, 0xfe, 0x00, 0x81}, std::nullopt},
      {"Brotli of non-UTF-8 bytes", *latin1_stream, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observability::decompress_payload(c.stored), c.expected) << c.name;
  }
}

TEST(PayloadEncoding, LogPayloadFallsBackToTheOlderColumns) {
  auto packed = [](std::string_view text) { return *observability::compress_payload(text); };
  const std::optional<Bytes> none;
  // With all six columns absent there is no payload at all, rather than a payload object with four
  // empty fields.
  EXPECT_FALSE(observability::build_log_payload(none, none, none, none, none, none));

  // The arguments are the older prompt and response, then client request, upstream request,
  // upstream response and client response. They share one type, so a swapped pair would still
  // compile. The prompt here is plain and the response compressed, so both forms are read through
  // the fallback.
  auto legacy = observability::build_log_payload(bytes_of("old prompt"), packed("old response"), none,
                                                 none, none, none);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->client_request, "old prompt");
  EXPECT_EQ(legacy->client_response, "old response");
  EXPECT_FALSE(legacy->upstream_request);
  EXPECT_FALSE(legacy->upstream_response);

  // An unreadable newer column is replaced by the older one; upstream bodies have no fallback.
  auto mixed = observability::build_log_payload(bytes_of("old prompt"), none, Bytes{0xff}, packed("up"),
                                                Bytes{0xfe}, packed("new response"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->client_request, "old prompt");
  EXPECT_EQ(mixed->upstream_request, "up");
  EXPECT_FALSE(mixed->upstream_response);
  EXPECT_EQ(mixed->client_response, "new response");
}

TEST_F(RequestLog, DailyMetricsAddUpPerUtcDayAndEndpoint) {
  // 2025-01-31 23:59:59.999 UTC and 2025-02-01 00:00:00.000 UTC.
  const int64_t before_midnight = 1'738'367'999'999;
  const int64_t after_midnight = before_midnight + 1;
  // The usage values are input, output, cached, cache read and cache creation tokens, in that
  // order. A failed `ASSERT_TRUE` leaves only this lambda; the test body goes on.
  auto add = [&](std::string_view endpoint, int64_t latency, stream::UsageStats usage, int64_t at) {
    auto added = rows.add_daily_metrics(std::string(endpoint), latency, usage, at);
    ASSERT_TRUE(added) << added.error().full_text();
  };
  // Four calls make three rows, because a row is keyed by day and endpoint. The first two calls
  // share one: input 10 + 1 = 11, output 20 + 2 = 22, cache creation 1 + 5 = 6, latency 100 + 50 =
  // 150, with a request count of 2.
  add("anthropic", 100, {10, 20, 3, 3, 1}, before_midnight);
  add("anthropic", 50, {1, 2, 0, 0, 5}, before_midnight - 1000);
  add("openai", 0, {}, before_midnight);
  add("anthropic", 0, {}, after_midnight);
  const std::string daily_rows =
      "SELECT group_concat(r, ';') FROM (SELECT date || '|' || endpoint || '|' || request_count || '|' || "
      "total_input_tokens || '|' || total_output_tokens || '|' || total_cached_tokens || '|' || "
      "total_cache_read_tokens || '|' || total_cache_creation_tokens || '|' || total_latency_ms AS r "
      "FROM daily_metrics ORDER BY date, endpoint)";
  EXPECT_EQ(db.scalar(daily_rows),
            "2025-01-31|anthropic|2|11|22|3|3|6|150;"
            "2025-01-31|openai|1|0|0|0|0|0|0;"
            "2025-02-01|anthropic|1|0|0|0|0|0|0");

  // A request stamped now counts on the current UTC day.
  ASSERT_TRUE(rows.add_daily_metrics("today", 1, {}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM daily_metrics WHERE endpoint = 'today' AND "
                     "date = strftime('%Y-%m-%d', 'now')"),
            1);
}

TEST_F(RequestLog, DailyTotalsSaturateInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t at = 1'738'367'999'999;
  // Each total starts near a limit and the second call pushes it past: latency kMax - 1 + 10,
  // input kMax - 5 + 10 and cached 1 + kMax stop at the maximum, while output kMin + 5 - 10 stops
  // at the minimum.
  ASSERT_TRUE(rows.add_daily_metrics("e", kMax - 1, {kMax - 5, kMin + 5, 1, 0, 0}, at));
  ASSERT_TRUE(rows.add_daily_metrics("e", 10, {10, -10, kMax, 0, 0}, at));
  // SQLite turns an integer addition that overflows into a floating-point value, so the `typeof`
  // check matters as much as the number: the total must still be an integer.
  EXPECT_EQ(db.scalar("SELECT typeof(total_input_tokens) || '|' || total_input_tokens || '|' || "
                      "total_output_tokens || '|' || total_cached_tokens || '|' || total_latency_ms "
                      "FROM daily_metrics"),
            "integer|9223372036854775807|-9223372036854775808|9223372036854775807|9223372036854775807");
  // The request count grows by one per call, so it is set to the limit directly; the next call
  // must then leave it there.
  db.exec("UPDATE daily_metrics SET request_count = 9223372036854775807");
  ASSERT_TRUE(rows.add_daily_metrics("e", 0, {}, at));
  EXPECT_EQ(db.scalar("SELECT request_count FROM daily_metrics"), "9223372036854775807");
}

TEST_F(RequestLog, ConcurrentRequestsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread writes through its own `LogRows`, so the writers meet at the database file and
      // not in a shared object.
      testkit::LogRows own(db.path());
      for (int i = 0; i < kRequests; ++i) {
        const int64_t id = insert_plain();
        // The order matters: a body needs its log row to exist because of the foreign key, and
        // `||` skips the remaining steps once one has failed. Each request therefore adds at most
        // one to `failures`.
        if (id < 0 || !own.store_bodies(id, {"body", std::nullopt, std::nullopt, std::nullopt}) ||
            !own.complete(id, {}) || !own.add_daily_metrics("e", 1, {1, 1, 0, 0, 0}, 0)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_logs"), kThreads * kRequests);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_payloads"), kThreads * kRequests);
  // All 8 * 25 = 200 calls use the same endpoint and timestamp, so they add to a single row. Two
  // threads that read the same old total and both wrote it back would leave a sum below 200.
  EXPECT_EQ(db.scalar("SELECT request_count || '|' || total_input_tokens FROM daily_metrics"), "200|200");
}
