// Key usage on a real database: counter updates, and the usage and overview statistics read
// from request log rows placed at chosen times.
#include <gtest/gtest.h>

#include "core/api_keys/store.h"
#include "core/api_keys/usage.h"
#include "key_fixture.h"
#include "support/log_rows.h"
#include "core/util/time.h"

using api_keys_test::KeyFixture;

namespace {

// 24 * 60 * 60 * 1000, in milliseconds like the timestamp column.
constexpr int64_t kDay = 86'400'000;

// Log rows go in by plain SQL at a chosen age and with any key id, existing or not, while the
// statistics are read through the functions under test.
class KeyUsage : public KeyFixture {
 protected:
  // One request log row `age_ms` before now.
  void log_row(std::optional<int64_t> key_id, std::optional<std::string> key_name, int64_t age_ms,
               std::optional<int64_t> input = 10, std::optional<int64_t> output = 5,
               const std::string& endpoint = "anthropic") {
    auto connection = db.raw();
    auto statement = connection.prepare(
        "INSERT INTO request_logs (timestamp, endpoint, provider, model, api_key_id, api_key_name, "
        "input_tokens, output_tokens) VALUES (?1, ?2, 'p', 'm', ?3, ?4, ?5, ?6)");
    // A failed ASSERT here leaves only this helper. The test is marked as failed but its body runs
    // on.
    ASSERT_TRUE(statement);
    // The age is taken from the current clock, because the statistics count their range back from
    // now. An empty optional is stored as NULL, which is how anonymous rows and rows without
    // tokens are made.
    statement->bind(1, util::now_ms() - age_ms)
        .bind(2, endpoint)
        .bind(3, key_id)
        .bind(4, key_name)
        .bind(5, input)
        .bind(6, output);
    ASSERT_TRUE(statement->run());
  }

  // Days and limit are passed on unchanged, so the clamping that the tests see is done by the
  // function under test.
  std::vector<api_keys::ApiKeyUsageMetric> usage(int64_t days, int64_t limit,
                                                 std::optional<std::string_view> endpoint = std::nullopt) {
    auto metrics = api_keys::get_api_key_usage_metrics(db_path(), days, limit, endpoint);
    EXPECT_TRUE(metrics) << metrics.error().full_text();
    return metrics ? *metrics : std::vector<api_keys::ApiKeyUsageMetric>{};
  }

  api_keys::ApiKeyOverviewMetrics overview(int64_t days, std::optional<std::string_view> endpoint = std::nullopt) {
    auto metrics = api_keys::get_api_key_overview_metrics(db_path(), days, endpoint);
    EXPECT_TRUE(metrics) << metrics.error().full_text();
    return metrics ? *metrics : api_keys::ApiKeyOverviewMetrics{};
  }
};

TEST_F(KeyUsage, CountersAddUpAndStampTheLastUse) {
  const int64_t wildcard = wildcard_id();
  testkit::LogRows rows(db_path());
  const int64_t before = util::now_ms();
  // Only the first two numbers reach the key's totals: 100 + 1 input and 20 + 2 output. The 3, 3
  // and 0 of the second call do not appear in them.
  ASSERT_TRUE(rows.add_key_usage(wildcard, stream::UsageStats{100, 20, 0, 0, 0}));
  ASSERT_TRUE(rows.add_key_usage(wildcard, stream::UsageStats{1, 2, 3, 3, 0}));
  // Joins four checks into one text. In SQL a NULL operand makes the whole text NULL, so an unset
  // column fails the comparison too. The last part is 1 when both stamps are equal.
  const std::string row = db.scalar(
      "SELECT request_count || ',' || total_input_tokens || ',' || total_output_tokens || ',' || "
      "(last_used_at = updated_at) FROM api_keys WHERE id = " + std::to_string(wildcard));
  EXPECT_EQ(row, "2,101,22,1");
  EXPECT_GE(db.count("SELECT last_used_at FROM api_keys WHERE id = " + std::to_string(wildcard)), before);

  // NULL counters count as 0; an unknown id changes nothing and is no error.
  db.exec("UPDATE api_keys SET request_count = NULL, total_input_tokens = NULL WHERE id = " +
          std::to_string(wildcard));
  // Starting from NULL, the count becomes 0 + 1 and the input total 0 + 7.
  ASSERT_TRUE(rows.add_key_usage(wildcard, stream::UsageStats{7, 0, 0, 0, 0}));
  EXPECT_EQ(db.scalar("SELECT request_count || ',' || total_input_tokens FROM api_keys WHERE is_wildcard = 1"),
            "1,7");
  EXPECT_TRUE(rows.add_key_usage(9999, stream::UsageStats{}));

  auto items = api_keys::list_api_keys(db_path());
  ASSERT_TRUE(items);
  // The wildcard key is the first in the list, so front() is the row updated above.
  EXPECT_EQ(items->front().request_count, 1);
  EXPECT_TRUE(items->front().last_used_at);
}

TEST_F(KeyUsage, FreshDatabaseOverview) {
  // The wildcard key counts as a key and as an enabled one. Active keys come from the request log,
  // which is still empty.
  const auto fresh = overview(7);
  EXPECT_EQ(fresh.total_keys, 1);
  EXPECT_EQ(fresh.enabled_keys, 1);
  EXPECT_EQ(fresh.active_keys, 0);
  EXPECT_EQ(fresh.range_days, 7);
  EXPECT_TRUE(usage(7, 10).empty());
  const util::Json json = fresh;
  EXPECT_EQ(util::dump_json(json), R"({"activeKeys":0,"enabledKeys":1,"rangeDays":7,"totalKeys":1})");
}

TEST_F(KeyUsage, DaysAndLimitAreClamped) {
  // The rows lie half a day away from the range edges, so the time that passes between writing and
  // reading cannot move one across.
  log_row(1, "a", kDay / 2);
  log_row(1, "a", kDay + kDay / 2);
  log_row(1, "a", 89 * kDay + kDay / 2);
  log_row(1, "a", 90 * kDay + kDay / 2);

  struct Case {
    int64_t days;
    int64_t requests;
    int64_t range_days;
  };
  // Days are held to 1 to 90. With 2 days the rows aged 0.5 and 1.5 days count; with 90 the one
  // aged 89.5 joins them. The row aged 90.5 stays out even for 365, which is cut to 90.
  const Case cases[] = {{0, 1, 1}, {-3, 1, 1}, {1, 1, 1}, {2, 2, 2}, {90, 3, 90}, {365, 3, 90}};
  for (const auto& c : cases) {
    auto metrics = usage(c.days, 10);
    ASSERT_EQ(metrics.size(), 1u) << c.days;
    EXPECT_EQ(metrics[0].requests, c.requests) << c.days;
    EXPECT_EQ(overview(c.days).range_days, c.range_days) << c.days;
  }

  // Sixty more keys make 61 groups, more than the limit's upper bound of 50. Limits of 0 and -1
  // are raised to 1. These ids have no row in the key table, yet their log rows are still grouped
  // and counted.
  for (int64_t key = 100; key < 160; ++key) log_row(key, "k" + std::to_string(key), 1000);
  EXPECT_EQ(usage(7, 0).size(), 1u);
  EXPECT_EQ(usage(7, -1).size(), 1u);
  EXPECT_EQ(usage(7, 100).size(), 50u);
  EXPECT_EQ(usage(7, 20).size(), 20u);
}

TEST_F(KeyUsage, GroupsByKeyBusiestFirstWithAnonymousAndDeletedKeys) {
  const int64_t live = create("live");
  const int64_t gone = create("gone");
  // The key is gone before its requests are logged. Its name below can therefore only come from
  // the log rows.
  ASSERT_TRUE(api_keys::delete_api_key(db_path(), gone, std::nullopt));
  const int64_t newest = util::now_ms() - 1000;
  for (int i = 0; i < 3; ++i) log_row(live, "live", 5000 + i, 10, 5);
  log_row(live, "live", 1000, std::nullopt, std::nullopt);  // NULL tokens add nothing
  log_row(gone, "gone", 2000, 1, 1);
  log_row(gone, "gone", 2000, 1, 1, "openai");
  log_row(std::nullopt, std::nullopt, 3000, 2, 2);

  auto metrics = usage(7, 10);
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0].api_key_id, live);
  EXPECT_EQ(metrics[0].api_key_name, "live");
  // Three rows of 10 and 5 tokens plus one with NULL tokens: four requests, 30 input and 15
  // output.
  EXPECT_EQ(metrics[0].requests, 4);
  EXPECT_EQ(metrics[0].input_tokens, 30);
  EXPECT_EQ(metrics[0].output_tokens, 15);
  ASSERT_TRUE(metrics[0].last_used_at);
  // log_row() reads the clock again for each row, so the stamp is not exactly `newest`. A minute
  // of slack also covers a slow run.
  EXPECT_NEAR(static_cast<double>(*util::parse_rfc3339_ms(*metrics[0].last_used_at)),
              static_cast<double>(newest), 60'000.0);
  EXPECT_EQ(metrics[1].api_key_id, gone);
  EXPECT_EQ(metrics[1].api_key_name, "gone");
  // Without an endpoint filter the "anthropic" and "openai" rows fall into one group.
  EXPECT_EQ(metrics[1].requests, 2);
  EXPECT_EQ(metrics[2].api_key_id, std::nullopt);
  EXPECT_EQ(metrics[2].api_key_name, std::nullopt);
  EXPECT_EQ(metrics[2].requests, 1);

  const util::Json anonymous = metrics[2];
  // at() throws for a missing member, so this also checks that the member is written as null and
  // not left out.
  EXPECT_TRUE(anonymous.at("apiKeyId").is_null());
  EXPECT_TRUE(anonymous.at("apiKeyName").is_null());

  const auto all = overview(7);
  EXPECT_EQ(all.total_keys, 2);  // the wildcard key and "live"
  EXPECT_EQ(all.enabled_keys, 2);
  EXPECT_EQ(all.active_keys, 2);  // "live" and the deleted key; anonymous rows do not count

  auto openai = usage(7, 10, "openai");
  // Only one row was logged for "openai", and it belongs to the deleted key.
  ASSERT_EQ(openai.size(), 1u);
  EXPECT_EQ(openai[0].api_key_id, gone);
  EXPECT_EQ(overview(7, "openai").active_keys, 1);
  EXPECT_EQ(overview(7, "openai").total_keys, 2);  // key totals ignore the endpoint
  EXPECT_TRUE(usage(7, 10, "nowhere").empty());
  EXPECT_EQ(overview(7, "nowhere").active_keys, 0);
}

TEST_F(KeyUsage, MistypedKeyColumnFailsTheWholeList) {
  log_row(1, "a", 1000);
  // SQLite keeps text that does not look like a number even in an integer column, so 'x' can be
  // stored as a key id. Reading it back as a number fails, and the good row beside it is not
  // returned either.
  db.exec("INSERT INTO request_logs (timestamp, endpoint, provider, model, api_key_id, api_key_name) "
          "VALUES (" + std::to_string(util::now_ms()) + ", 'anthropic', 'p', 'm', 'x', 'b')");
  EXPECT_FALSE(api_keys::get_api_key_usage_metrics(db_path(), 7, 10, std::nullopt));
}

}  // namespace
