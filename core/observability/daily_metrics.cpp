// Daily metrics upsert; the unique key (date, endpoint) makes concurrent increments of one
// day meet in SQLite's write lock, so none is lost.
#include "core/observability/daily_metrics.h"

#include <fmt/format.h>

#include "core/storage/sql_text.h"
#include "core/util/time.h"

namespace observability {

namespace {

// Adds request counts, token totals and latency to the row of one date and endpoint through a
// single upsert. The one-request form derives the date and calls the general form with a count of
// 1, so both run the same statement. Its SQL is built on first use and kept for the life of the
// process.
const std::string& upsert_sql() {
  static const std::string sql = [] {
    // Yields one assignment per column. In SQLite, excluded names the row the INSERT tried to add,
    // so a stored 5 and a new 2 become 7.
    auto total = [](std::string_view column) {
      return fmt::format("{0} = {1}", column,
                         storage::saturating_sum_sql(fmt::format("daily_metrics.{}", column),
                                                     fmt::format("excluded.{}", column)));
    };
    // The first insert for a key stores the values as given; only a conflict reaches the sums. The
    // placeholders are numbered, so ?9 may stand third, where it fills request_count.
    return fmt::format(
        "INSERT INTO daily_metrics (date, endpoint, request_count, total_input_tokens, "
        "total_output_tokens, total_cached_tokens, total_cache_read_tokens, "
        "total_cache_creation_tokens, total_latency_ms) "
        "VALUES (?1, ?2, ?9, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(date, endpoint) DO UPDATE SET "
        "{}, {}, {}, {}, {}, {}, {}",
        total("request_count"), total("total_input_tokens"), total("total_output_tokens"),
        total("total_cached_tokens"), total("total_cache_read_tokens"), total("total_cache_creation_tokens"),
        total("total_latency_ms"));
  }();
  return sql;
}

}  // namespace

util::Result<void> increment_daily_metrics_on(storage::Connection& connection, std::string_view endpoint,
                                              int64_t latency_ms, const stream::UsageStats& usage, int64_t now_ms) {
  // The day comes from the now_ms passed in, not from a clock read here, so a request around
  // midnight counts on the day its caller chose.
  return add_daily_metrics_on(connection, util::utc_date_from_ms(now_ms), endpoint, 1, latency_ms, usage);
}

util::Result<void> add_daily_metrics_on(storage::Connection& connection, std::string_view date,
                                        std::string_view endpoint, int64_t requests, int64_t latency_ms,
                                        const stream::UsageStats& usage) {
  auto statement = connection.prepare_cached(upsert_sql());
  if (!statement) return std::move(statement).error();
  // Positions match the placeholder numbers and not the column order, which is why requests is
  // bound last.
  statement->bind(1, date)
      .bind(2, endpoint)
      .bind(3, usage.input_tokens)
      .bind(4, usage.output_tokens)
      .bind(5, usage.cached_tokens)
      .bind(6, usage.cache_read_tokens)
      .bind(7, usage.cache_creation_tokens)
      .bind(8, latency_ms)
      .bind(9, requests);
  return statement->run();
}

}  // namespace observability
