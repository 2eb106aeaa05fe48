// Usage statistics on a real file, with the time zone fixed per test: local days, the
// daylight-saving gap and overlap, the averages and the short-window figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/env.h"
#include "support/temp_db.h"
#include "core/observability/usage_stats.h"
#include "core/util/json.h"
#include "core/util/time.h"

using testkit::TempDb;
using observability::LocalDateTime;

namespace {

// Checks how request logs turn into usage figures, by inserting rows into a temporary database and
// querying them back. Tests that depend on local days pin TZ first, then insert with log(), then
// query with a fixed instant, so the real clock does not move the windows. Instants are built in
// UTC by utc_ms(), which keeps expected values independent of the zone under test. GoogleTest
// builds a new fixture per test, so counts start from an empty database. Daily and overview
// averages divide by the rows that have a latency, while the model ranking divides by every row.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;

// Plain arithmetic on the day number, so no time zone enters: utc_ms(2025, 3, 9, 0, 30) is the day
// number times 86,400,000 plus 1,800,000.
int64_t utc_ms(int64_t y, unsigned m, unsigned d, int64_t hour = 0, int64_t minute = 0) {
  return util::days_from_civil(y, m, d) * kDayMs + hour * kHourMs + minute * 60'000;
}

// Sets TZ for the test (libc and SQLite's 'localtime' both follow it) and restores it after.
class ScopedTimeZone {
 public:
  // env_ is initialised before the body runs, so tzset() already sees the new TZ. Changing the
  // variable alone may leave libc on the zone it read earlier.
  explicit ScopedTimeZone(const char* zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    // Reset by hand, because members are destroyed only after the destructor body. Without it
    // tzset() would read the test's zone again and leave it in force for later tests.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end the override before its own body finishes.
  std::optional<testkit::ScopedEnv> env_;
};

// Standard time UTC-3; daylight time UTC-2 from the second Sunday of March at local midnight
// (so that midnight does not exist) to the first Sunday of November at 01:00 daylight time
// (so that the hour after midnight happens twice). In 2025: March 9 and November 2.
constexpr const char* kMidnightDstZone = "AAA3BBB,M3.2.0/0,M11.1.0/1";

class UsageStats : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  // Columns without a parameter are fixed: each row has 5 input tokens and 1 cached token, so
  // expected sums are multiples of the row count.
  void log(int64_t timestamp, std::optional<int64_t> latency, std::optional<int64_t> output_tokens = 10,
           const char* model = "m", const char* endpoint = "anthropic",
           std::optional<int64_t> ttft = std::nullopt, const char* source_ip = nullptr,
           const char* session = nullptr) {
    // Declared before the statement made from it, so that the statement is destroyed first.
    auto connection = db.raw();
    auto statement = connection.prepare(
        "INSERT INTO request_logs (timestamp, endpoint, provider, model, stream, latency_ms, "
        "input_tokens, output_tokens, cached_tokens, ttft_ms, source_ip, session_id) "
        "VALUES (?1, ?2, 'p', ?3, 0, ?4, 5, ?5, 1, ?6, ?7, ?8)");
    statement->bind(1, timestamp).bind(2, endpoint).bind(3, model).bind(4, latency).bind(5, output_tokens);
    statement->bind(6, ttft);
    // A null pointer is stored as NULL, while an empty or blank string is stored as given; the
    // client counts need both kinds.
    if (source_ip) statement->bind(7, source_ip); else statement->bind(7, std::nullopt);
    if (session) statement->bind(8, session); else statement->bind(8, std::nullopt);
    // A failed ASSERT leaves only this helper; the calling test carries on with the row absent.
    ASSERT_TRUE(statement->run());
  }

  // Flattens the days to "date:requests/average" joined by ";", so one comparison covers dates,
  // order, counts and averages. Days without logs have no entry, and an empty result gives "".
  std::string series(int64_t days, int64_t now, std::optional<std::string> endpoint = std::nullopt) {
    auto result = observability::get_daily_metrics_at(db.path(), days, endpoint, now);
    EXPECT_TRUE(result) << result.error().full_text();
    std::string out;
    for (const auto& day : *result) {
      if (!out.empty()) out += ";";
      out += day.date + ":" + std::to_string(day.request_count) + "/" + std::to_string(day.avg_latency_ms);
    }
    return out;
  }

  TempDb db;
};

}  // namespace

TEST(LocalTime, GapReadsAsUtcAndOverlapTakesTheEarlierInstant) {
  ScopedTimeZone zone(kMidnightDstZone);
  struct Case {
    const char* name;
    LocalDateTime local;
    int64_t expected;
  };
  // Winter midnight is 03:00 UTC and summer midnight 02:00 UTC. On November 2 midnight occurs at
  // 02:00 UTC in daylight time and again at 03:00 UTC in standard time, and the first is expected.
  // The skipped midnight of March 9 has no offset of its own and is read as 00:00 UTC.
  const Case cases[] = {
      {"winter", {2025, 1, 15, 0, 0, 0}, utc_ms(2025, 1, 15, 3)},
      {"summer", {2025, 6, 1, 0, 0, 0}, utc_ms(2025, 6, 1, 2)},
      {"midnight in the spring gap", {2025, 3, 9, 0, 0, 0}, utc_ms(2025, 3, 9, 0)},
      {"just after the gap", {2025, 3, 9, 1, 0, 0}, utc_ms(2025, 3, 9, 3)},
      {"midnight twice in autumn", {2025, 11, 2, 0, 0, 0}, utc_ms(2025, 11, 2, 2)},
      {"after the repeated hour", {2025, 11, 2, 1, 0, 0}, utc_ms(2025, 11, 2, 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observability::local_datetime_millis(c.local), c.expected) << c.name;
  }
}

// Logs that share a UTC date can belong to different local days: 00:30 and 03:30 UTC on March 9
// are March 8 and March 9 here. Grouping by UTC date would merge them.
TEST_F(UsageStats, DailySeriesGroupsByLocalDayAcrossDaylightSavingChanges) {
  ScopedTimeZone zone(kMidnightDstZone);
  // Around the spring gap: 2025-03-08 21:30 local, then 2025-03-09 01:30 local daylight time.
  log(utc_ms(2025, 3, 9, 0, 30), 100);
  log(utc_ms(2025, 3, 9, 3, 30), 200);
  // Before the window that starts at local midnight of March 8 (03:00 UTC).
  log(utc_ms(2025, 3, 8, 2, 59), 5);
  const int64_t now = utc_ms(2025, 3, 9, 12);
  // The 02:59 UTC log is 23:59 on March 7 local time, one minute before the two-day window opens,
  // so it appears only when three days are asked for.
  EXPECT_EQ(series(2, now), "2025-03-08:1/100;2025-03-09:1/200");
  EXPECT_EQ(series(3, now), "2025-03-07:1/5;2025-03-08:1/100;2025-03-09:1/200");

  // Around the autumn overlap: the window of November 2 starts at its earlier midnight.
  log(utc_ms(2025, 11, 2, 2, 30), 10);  // 00:30 daylight time, the first time round
  log(utc_ms(2025, 11, 2, 1, 59), 20);  // 23:59 on November 1
  // The window opens at 02:00 UTC, which keeps the 02:30 log and drops the 01:59 one. Starting at
  // the second midnight, 03:00 UTC, would lose both.
  EXPECT_EQ(series(1, utc_ms(2025, 11, 2, 12)), "2025-11-02:1/10");
}

TEST_F(UsageStats, DailySeriesWindowAndAverages) {
  ScopedTimeZone zone("UTC0");
  const int64_t today = utc_ms(2025, 5, 20);
  const int64_t now = today + 15 * kHourMs;
  log(today + kHourMs, 100);
  log(today + 2 * kHourMs, 201);
  // Counts as a request but not in the average: (100 + 201) / 2 is 150.5, cut to 150. Dividing by
  // three rows would give 100.
  log(today + 3 * kHourMs, std::nullopt);
  log(today - kDayMs, std::nullopt);        // yesterday, no latency at all
  // Falls exactly on midnight of May 14, so it also checks that the window's start is inclusive.
  log(today - 6 * kDayMs, 7);               // first day of a 7-day window
  log(today - 7 * kDayMs + kHourMs, 9);     // outside it
  struct Case {
    int64_t days;
    std::string expected;
  };
  // Zero days gives nothing, while -1 gives today alone. 100,000 days reaches back far enough to
  // take every row, including the one from May 13.
  for (const auto& c : {
           Case{0, ""},
           Case{1, "2025-05-20:3/150"},
           Case{2, "2025-05-19:1/0;2025-05-20:3/150"},
           Case{7, "2025-05-14:1/7;2025-05-19:1/0;2025-05-20:3/150"},
           Case{-1, "2025-05-20:3/150"},
           Case{100'000, "2025-05-13:1/9;2025-05-14:1/7;2025-05-19:1/0;2025-05-20:3/150"},
           // A first day beyond the calendar's range falls back to today.
           Case{std::numeric_limits<int64_t>::max(), "2025-05-20:3/150"},
       }) {
    EXPECT_EQ(series(c.days, now), c.expected) << c.days;
  }
  // The rows above use the default endpoint "anthropic", so filtering by another one leaves no
  // days.
  EXPECT_EQ(series(7, now, "openai"), "");
  auto days = observability::get_daily_metrics_at(db.path(), 1, std::nullopt, now);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 1u);
  util::OrderedJson json = days->front();
  // Compared as text, so member names and their order count too. Three rows give 3 x 5 input, 3 x
  // 10 output and 3 x 1 cached tokens; the cache read and creation counts, which log() does not
  // set, come out as 0.
  EXPECT_EQ(util::dump_json(json),
            "{\"date\":\"2025-05-20\",\"requestCount\":3,\"inputTokens\":15,\"outputTokens\":30,"
            "\"cachedTokens\":3,\"cacheReadTokens\":0,\"cacheCreationTokens\":0,\"avgLatencyMs\":150}");
}

TEST_F(UsageStats, ModelRankingDividesLatencyByEveryRequest) {
  const int64_t now = utc_ms(2025, 5, 20, 12);
  log(now - 1000, 100, 10, "big", "anthropic", 40);
  log(now - 2000, 100, std::nullopt, "big", "anthropic", 60);
  log(now - 3000, std::nullopt, 10, "big");
  log(now - 4000, std::nullopt, 10, "big");
  log(now - 5000, 300, 1, "small", "openai");
  // Two days back, so outside the one-day window but inside the three-day and unlimited ones
  // below.
  log(now - 2 * kDayMs, 1, 1, "old");
  auto ranking = observability::get_model_usage_metrics_at(db.path(), 1, 10, std::nullopt, now);
  ASSERT_TRUE(ranking) << ranking.error().full_text();
  ASSERT_EQ(ranking->size(), 2u);
  const auto& big = (*ranking)[0];
  EXPECT_EQ(big.model, "big");
  EXPECT_EQ(big.requests, 4);
  // The row with NULL output tokens adds nothing: 10 + 0 + 10 + 10.
  EXPECT_EQ(big.output_tokens, 30);
  // (100 + 100) / 4 requests is 50, although only two rows have a latency; a daily average of the
  // same rows would be 100.
  EXPECT_EQ(big.avg_latency_ms, 50);
  // Time to first token divides by the rows that have one: (40 + 60) / 2.
  EXPECT_EQ(big.avg_ttft_ms, 50.0);
  // log() writes no value for this figure, so it stays absent instead of becoming 0, and prints as
  // null in the JSON below.
  EXPECT_FALSE(big.avg_tpot_ms);
  EXPECT_FALSE((*ranking)[1].avg_ttft_ms);
  util::OrderedJson json = (*ranking)[1];
  EXPECT_EQ(util::dump_json(json),
            "{\"model\":\"small\",\"provider\":\"p\",\"requests\":1,\"inputTokens\":5,\"outputTokens\":1,"
            "\"avgLatencyMs\":300,\"avgTtftMs\":null,\"avgTpotMs\":null}");

  // The three-day window also reaches "old", but that row belongs to "anthropic", so the endpoint
  // filter leaves only "small".
  auto limited = observability::get_model_usage_metrics_at(db.path(), 3, 1, std::string("openai"), now);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ(limited->front().model, "small");
  // A huge window saturates instead of overflowing and takes every log.
  auto everything = observability::get_model_usage_metrics_at(db.path(), std::numeric_limits<int64_t>::max(),
                                                              10, std::nullopt, now);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 3u);
}

TEST_F(UsageStats, OverviewOfAllTimeAndOfToday) {
  ScopedTimeZone zone("UTC0");
  const int64_t now = utc_ms(2025, 5, 20, 12);
  // Queried before any insert: sums and averages over no rows must come out as 0, not null.
  auto empty = observability::get_metrics_overview_at(db.path(), std::nullopt, now);
  ASSERT_TRUE(empty);
  util::OrderedJson json = *empty;
  EXPECT_EQ(util::dump_json(json),
            "{\"totals\":{\"requests\":0,\"inputTokens\":0,\"outputTokens\":0,\"cachedTokens\":0,"
            "\"cacheReadTokens\":0,\"cacheCreationTokens\":0,\"avgLatencyMs\":0},"
            "\"today\":{\"requests\":0,\"inputTokens\":0,\"outputTokens\":0,\"cachedTokens\":0,"
            "\"cacheReadTokens\":0,\"cacheCreationTokens\":0,\"avgLatencyMs\":0}}");

  log(utc_ms(2025, 5, 20), 100);                  // today's first instant
  // Later than now, which is noon, yet still part of today: the day is bounded by its midnights
  // and not by the current instant.
  log(utc_ms(2025, 5, 21) - 1, 201, 10, "m", "openai");  // today's last
  log(utc_ms(2025, 5, 21), 1000);                 // tomorrow
  log(utc_ms(2025, 5, 19), std::nullopt);         // yesterday
  auto overview = observability::get_metrics_overview_at(db.path(), std::nullopt, now);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->totals.requests, 4);
  // (100 + 201 + 1000) / 3 is 433.67, cut to 433. Yesterday's row has no latency, so it counts
  // among the four requests only; tomorrow's row counts in the totals as well.
  EXPECT_EQ(overview->totals.avg_latency_ms, 433);
  EXPECT_EQ(overview->today.requests, 2);
  EXPECT_EQ(overview->today.avg_latency_ms, 150);
  EXPECT_EQ(overview->today.output_tokens, 20);
  // The filter applies to both halves; only today's last row is from "openai".
  auto openai = observability::get_metrics_overview_at(db.path(), std::string("openai"), now);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->totals.requests, 1);
  EXPECT_EQ(openai->today.requests, 1);
}

TEST_F(UsageStats, RecentClientsAndThroughput) {
  log(1000, 1, 10, "m", "anthropic", std::nullopt, "10.0.0.1", "s1");
  // Padding around the address and the session id is trimmed before counting, so this row repeats
  // the first client and session.
  log(2000, 1, std::nullopt, "m", "anthropic", std::nullopt, " 10.0.0.1 ", " s1");
  log(3000, 1, 5, "m", "anthropic", std::nullopt, "   ", "");
  log(4000, 1, 7, "m", "openai", std::nullopt, "10.0.0.2", "s2");
  log(500, 1, 100, "m", "anthropic", std::nullopt, "10.0.0.9", "s9");  // before the window
  auto clients = observability::get_recent_client_activity(db.path(), 1000, std::nullopt);
  ASSERT_TRUE(clients);
  // Two distinct addresses and two distinct sessions; the blank values of the third row count for
  // neither.
  EXPECT_EQ(*clients, (std::pair<int64_t, int64_t>{2, 2}));
  auto anthropic = observability::get_recent_client_activity(db.path(), 1000, std::string("anthropic"));
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(*anthropic, (std::pair<int64_t, int64_t>{1, 1}));
  auto throughput = observability::get_recent_throughput_metrics(db.path(), 1000, std::nullopt);
  ASSERT_TRUE(throughput);
  // Four requests and 10 + 0 + 5 + 7 output tokens. The row stamped exactly 1000 is included, so
  // the start of the window is inclusive.
  EXPECT_EQ(*throughput, (std::pair<int64_t, int64_t>{4, 22}));
  // The window starts after the last log, and the sum over no rows is 0.
  auto none = observability::get_recent_throughput_metrics(db.path(), 9000, std::string("anthropic"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<int64_t, int64_t>{0, 0}));
}
