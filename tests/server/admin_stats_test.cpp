// Statistics routes through the real server: parameter defaults and clamps, the endpoint
// filter, key order of the replies, and days without requests left out.
#include <gtest/gtest.h>

#include <ctime>

#include "admin_fixture.h"
#include "core/util/json.h"
#include "core/util/time.h"

namespace {

using namespace admin_test;

// A fixed 24 hours in milliseconds (24 * 3600 * 1000), the unit in which the tests step back from
// now to earlier days.
constexpr int64_t kDay = 86'400'000;

// "%Y-%m-%d" of the local calendar day holding `ms` (the system time zone), as the daily
// series names its days.
std::string local_date_from_ms(int64_t ms) {
  // Integer division rounds toward zero, so a negative time with a remainder needs one second less
  // to land in the second that holds it: -1 ms gives 0 - 1 = -1, while -1000 ms has no remainder
  // and stays at -1.
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return util::utc_date_from_ms(ms);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are written as 2024-01.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// A body that is not an array is recorded as a failure and counted as 0, so the caller's loop can
// go on to its next case.
size_t array_size(const FetchResponse& res) {
  auto value = util::parse_json(res.body);
  EXPECT_TRUE(value && value->is_array()) << res.body;
  return value && value->is_array() ? value->size() : 0;
}

// The seeded rows outnumber the upper limits, so a reply of 30 days or 50 models shows the clamp
// at work and not a lack of data: 40 days against 30, and 61 models ('m' plus the 60 numbered
// ones) against 50.
TEST(StatsRoutes, DefaultsAndClamps) {
  TestGateway gw;
  const int64_t now = util::now_ms();
  // One request on each of the last 40 days, at this time of day; and 60 models today.
  exec_sql(gw, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
                           "INSERT INTO request_logs (timestamp, endpoint, provider, model, latency_ms) "
                           "SELECT {} - i * {}, 'anthropic', 'p', 'm', 10 FROM n",
                           now, kDay));
  exec_sql(gw, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                           "INSERT INTO request_logs (timestamp, endpoint, provider, model) "
                           "SELECT {} - 60000, 'openai', 'p', 'model-' || i FROM n",
                           now));
  struct Case {
    std::string path;
    size_t size;
  };
  // Days default to 7 and are held to 1..30, and the model limit defaults to 10 and is held to
  // 1..50. A value that does not parse gives the default, not an error. Only 'm' was logged under
  // anthropic, so that filter leaves one model whatever the limit.
  const Case cases[] = {
      {"/api/stats/daily", 7},
      {"/api/stats/daily?days=0", 1},
      {"/api/stats/daily?days=-5", 1},
      {"/api/stats/daily?days=400", 30},
      {"/api/stats/daily?days=abc", 7},
      {"/api/stats/daily?days=", 7},
      {"/api/stats/daily?days=%203", 7},  // a leading space does not parse
      {"/api/stats/daily?days=+3", 7},    // a bare plus is a space
      {"/api/stats/daily?days=%2B3", 3},
      {"/api/stats/daily?days=2&days=4", 4},  // the last occurrence wins
      {"/api/stats/model", 10},
      {"/api/stats/model?limit=0", 1},
      {"/api/stats/model?limit=1000", 50},
      {"/api/stats/model?endpoint=anthropic&limit=1000", 1},
      {"/api/stats/model?endpoint=nosuch", 0},
      {"/api/stats/api-keys/usage", 1},
      {"/api/stats/api-keys/usage?endpoint=nosuch", 0},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the path in the message tells which
  // case failed.
  for (const auto& c : cases) {
    auto res = get(gw, c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(array_size(res), c.size) << c.path << " " << res.body.substr(0, 200);
  }
  // This range stops at 90 days, not at the 30 of the daily series. The inserted rows name no key,
  // and the active count is 0 although there are requests.
  EXPECT_EQ(get(gw, "/api/stats/api-keys/overview?days=365").body,
            R"({"activeKeys":0,"enabledKeys":1,"rangeDays":90,"totalKeys":1})");
  // Zero days is raised to 1. The unknown endpoint leaves the enabled and total counts at 1, so
  // the filter does not narrow those two.
  EXPECT_EQ(get(gw, "/api/stats/api-keys/overview?days=0&endpoint=nosuch").body,
            R"({"activeKeys":0,"enabledKeys":1,"rangeDays":1,"totalKeys":1})");
}

TEST(StatsRoutes, RepliesInAscendingKeyOrder) {
  TestGateway gw;
  const int64_t now = util::now_ms();
  observability::RequestLogUpdate update;
  update.latency_ms = 30;
  update.input_tokens = 100;
  update.output_tokens = 20;
  update.cached_tokens = 4;
  update.cache_read_tokens = 4;
  update.cache_creation_tokens = 2;
  update.ttft_ms = 8;
  add_log(gw, LogRow(now), update);
  // Only the latency changes between the two rows, so over both the token sums double and the
  // average latency is (30 + 10) / 2 = 20.
  update.latency_ms = 10;
  // Three days back falls outside today but inside the default seven-day series, which separates
  // the two sections of the overview.
  add_log(gw, LogRow(now - 3 * kDay), update);

  const std::string section =
      R"({"avgLatencyMs":30,"cacheCreationTokens":2,"cacheReadTokens":4,"cachedTokens":4,"inputTokens":100,)"
      R"("outputTokens":20,"requests":1})";
  const std::string totals =
      R"({"avgLatencyMs":20,"cacheCreationTokens":4,"cacheReadTokens":8,"cachedTokens":8,"inputTokens":200,)"
      R"("outputTokens":40,"requests":2})";
  // Bodies are compared as raw text, since comparing parsed objects would not show a change in key
  // order.
  EXPECT_EQ(get(gw, "/api/stats/overview").body, R"({"today":)" + section + R"(,"totals":)" + totals + "}");
  // An empty endpoint is no endpoint; an unknown one gives zeros.
  EXPECT_EQ(get(gw, "/api/stats/overview?endpoint=").body, get(gw, "/api/stats/overview").body);
  // With no rows the average latency is written as 0, not null.
  const std::string zero =
      R"({"avgLatencyMs":0,"cacheCreationTokens":0,"cacheReadTokens":0,"cachedTokens":0,"inputTokens":0,)"
      R"("outputTokens":0,"requests":0})";
  EXPECT_EQ(get(gw, "/api/stats/overview?endpoint=nosuch").body, R"({"today":)" + zero + R"(,"totals":)" + zero + "}");

  // Two days with requests out of seven: the idle days are absent.
  EXPECT_EQ(get(gw, "/api/stats/daily").body,
            fmt::format(R"([{{"avgLatencyMs":10,"cacheCreationTokens":2,"cacheReadTokens":4,"cachedTokens":4,)"
                        R"("date":"{}","inputTokens":100,"outputTokens":20,"requestCount":1}},)"
                        R"({{"avgLatencyMs":30,"cacheCreationTokens":2,"cacheReadTokens":4,"cachedTokens":4,)"
                        R"("date":"{}","inputTokens":100,"outputTokens":20,"requestCount":1}}])",
                        local_date_from_ms(now - 3 * kDay), local_date_from_ms(now)));
  EXPECT_EQ(get(gw, "/api/stats/model").body,
            R"([{"avgLatencyMs":20,"avgTpotMs":null,"avgTtftMs":8.0,"inputTokens":200,"model":"m",)"
            R"("outputTokens":40,"provider":"p","requests":2}])");
  // The text of lastUsedAt is left open, so the reply is checked up to its opening quote and again
  // from its closing one. Both rows lack a key and fall into a single entry with null id and name.
  auto usage = get(gw, "/api/stats/api-keys/usage").body;
  EXPECT_TRUE(usage.starts_with(R"([{"apiKeyId":null,"apiKeyName":null,"inputTokens":200,"lastUsedAt":")")) << usage;
  EXPECT_TRUE(usage.ends_with(R"(","outputTokens":40,"requests":2}])")) << usage;
}

TEST(StatsRoutes, StorageFailureIsA500WithItsMessage) {
  TestGateway gw;
  // Without the table the log queries fail while the server itself keeps answering.
  exec_sql(gw, "DROP TABLE request_logs");
  for (const char* path : {"/api/stats/overview", "/api/stats/daily", "/api/stats/model", "/api/logs",
                           "/api/stats/api-keys/usage"}) {
    auto res = get(gw, path);
    EXPECT_EQ(res.status, 500) << path;
    auto body = util::parse_json(res.body);
    ASSERT_TRUE(body && body->is_object() && body->size() == 1 && body->at("error").is_string()) << res.body;
  }
  // The status never fails on the database: its log figures read 0.
  auto status = util::parse_json(get(gw, "/api/status").body);
  // The next line dereferences the parsed value, so the test has to stop here if the body was not
  // JSON.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("requestsPerMinute"), 0);
}

}  // namespace
