// Key usage: counters added to in one statement per finished request (so concurrent requests
// never overwrite each other), and statistics read from the request log over a rolling window.
#include "core/api_keys/usage.h"

#include <algorithm>

#include "core/api_keys/store.h"
#include "core/util/time.h"

namespace api_keys {

namespace {

// Both statistics turn a day count into a start time in milliseconds, then run a prepared query on
// a connection from open_db, with the SQL text chosen by whether an endpoint was given. The
// counter update runs on the caller's connection instead and touches only api_keys. Usage groups
// come from request_logs alone, while the overview reads both tables. A database error ends the
// function at once and is returned in place of a partly filled result.
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMaxDays = 90;
constexpr int64_t kMaxUsageGroups = 50;

int64_t clamp_days(int64_t days) { return std::clamp<int64_t>(days, 1, kMaxDays); }

// Counts back from the current moment, not from midnight: 2 days give now minus 172,800,000 ms. It
// clamps by itself, so callers pass the raw day count.
int64_t window_start(int64_t days) { return util::now_ms() - clamp_days(days) * kDayMs; }

}  // namespace

util::Result<void> record_api_key_usage_on(storage::Connection& connection, int64_t key_id,
                                           const stream::UsageStats& usage, int64_t requests) {
  // NULL plus a number stays NULL in SQL, so COALESCE lets an unset counter start from 0. Binding
  // follows the placeholder numbers, not their order in the text, and ?1 gives both time columns
  // the same instant.
  auto statement = connection.prepare_cached(
      "UPDATE api_keys SET last_used_at = ?1, request_count = COALESCE(request_count, 0) + ?5, "
      "total_input_tokens = COALESCE(total_input_tokens, 0) + ?2, "
      "total_output_tokens = COALESCE(total_output_tokens, 0) + ?3, updated_at = ?1 WHERE id = ?4");
  if (!statement) return std::move(statement).error();
  statement->bind(1, util::now_ms()).bind(2, usage.input_tokens).bind(3, usage.output_tokens).bind(4, key_id).bind(5, requests);
  return statement->run();
}

util::Result<std::vector<ApiKeyUsageMetric>> get_api_key_usage_metrics(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    std::optional<std::string_view> endpoint) {
  const int64_t since = window_start(days);
  // SQLite takes a negative LIMIT as no limit, so the lower bound matters as much as the cap.
  limit = std::clamp<int64_t>(limit, 1, kMaxUsageGroups);
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Grouping by id and name splits a key whose rows carry two names into two groups; rows without
  // an id group together by name.
  auto statement = (*db)->prepare(
      endpoint ? "SELECT api_key_id, api_key_name, COUNT(*), COALESCE(SUM(input_tokens), 0), "
                 "COALESCE(SUM(output_tokens), 0), MAX(timestamp) FROM request_logs "
                 "WHERE timestamp >= ?1 AND endpoint = ?2 GROUP BY api_key_id, api_key_name "
                 "ORDER BY COUNT(*) DESC LIMIT ?3"
               : "SELECT api_key_id, api_key_name, COUNT(*), COALESCE(SUM(input_tokens), 0), "
                 "COALESCE(SUM(output_tokens), 0), MAX(timestamp) FROM request_logs "
                 "WHERE timestamp >= ?1 GROUP BY api_key_id, api_key_name "
                 "ORDER BY COUNT(*) DESC LIMIT ?2");
  if (!statement) return std::move(statement).error();
  statement->bind(1, since);
  // The limit is ?3 with an endpoint and ?2 without, so these binds must change together with the
  // SQL above.
  if (endpoint) statement->bind(2, *endpoint).bind(3, limit);
  else statement->bind(2, limit);

  std::vector<ApiKeyUsageMetric> metrics;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    storage::RowReader row(*statement);
    ApiKeyUsageMetric metric;
    metric.api_key_id = row.opt_i64(0);
    metric.api_key_name = row.opt_text(1);
    metric.requests = row.i64(2);
    metric.input_tokens = row.i64(3);
    metric.output_tokens = row.i64(4);
    if (auto status = row.status(); !status) return std::move(status).error();
    auto last_used_at = row_timestamp_to_iso(*statement, 5);
    if (!last_used_at) return std::move(last_used_at).error();
    metric.last_used_at = std::move(*last_used_at);
    metrics.push_back(std::move(metric));
  }
  return metrics;
}

util::Result<ApiKeyOverviewMetrics> get_api_key_overview_metrics(
    const std::filesystem::path& db_path, int64_t days, std::optional<std::string_view> endpoint) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  ApiKeyOverviewMetrics metrics;
  {
    // SUM over an empty table is NULL, hence the outer COALESCE.
    auto totals = (*db)->prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN enabled = 1 THEN 1 ELSE 0 END), 0) FROM api_keys");
    if (!totals) return std::move(totals).error();
    auto has_row = totals->step();
    if (!has_row) return std::move(has_row).error();
    if (*has_row) {
      storage::RowReader row(*totals);
      metrics.total_keys = row.i64(0);
      metrics.enabled_keys = row.i64(1);
      if (auto status = row.status(); !status) return std::move(status).error();
    }
  }
  // Reports the window really used: a request for 365 days yields 90 here, matching window_start.
  metrics.range_days = clamp_days(days);
  const int64_t since = window_start(days);
  // A key with 40 matching rows counts once. There is no join to api_keys, so ids in the log count
  // even when no such key row exists, and active_keys can exceed total_keys.
  auto active = (*db)->prepare(
      endpoint ? "SELECT COUNT(DISTINCT api_key_id) FROM request_logs WHERE api_key_id IS NOT NULL "
                 "AND timestamp >= ?1 AND endpoint = ?2"
               : "SELECT COUNT(DISTINCT api_key_id) FROM request_logs WHERE api_key_id IS NOT NULL "
                 "AND timestamp >= ?1");
  if (!active) return std::move(active).error();
  active->bind(1, since);
  if (endpoint) active->bind(2, *endpoint);
  auto has_row = active->step();
  if (!has_row) return std::move(has_row).error();
  if (*has_row) {
    auto count = active->column_i64(0);
    if (!count) return std::move(count).error();
    metrics.active_keys = *count;
  }
  return metrics;
}

}  // namespace api_keys
