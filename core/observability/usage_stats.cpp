// Usage statistics. Local calendar days are those of the process's time zone: SQLite's
// 'localtime' modifier and localtime_r read the same zone, so the day boundaries computed here
// match the dates the database groups by.
#include "core/observability/usage_stats.h"

#include <ctime>

#include <algorithm>

#include <array>
#include <limits>

#include "core/observability/db.h"
#include "core/util/saturating.h"
#include "core/util/time.h"

namespace observability {

namespace {

// Turns the request log into usage figures by letting SQLite aggregate and copying the resulting
// rows into plain structs. The public entry points without an instant read the clock and pass it
// to their "_at" twins, which turn it into a cut-off in UTC milliseconds, append a WHERE clause to
// a fixed SELECT, bind the values and read the rows by column position. Calendar-day figures get
// their bounds from local_day_of, midnight_of_day and local_datetime_millis, while the model
// ranking uses a rolling window. A failed open, prepare or read returns its error at once, so no
// partial figures leave these functions.
constexpr int64_t kDayMs = 86'400'000;
// The calendar range of the daily series: a first day further back than this is replaced by
// today.
constexpr int64_t kMinCalendarYear = -262'143;

// Column positions are a contract with the row callback in get_daily_metrics_at. The last two
// columns are the latency sum and COUNT(latency_ms), which skips NULLs, so the average is taken
// over logs that have a latency. The trailing space matters because the WHERE clause is appended
// directly.
constexpr const char* kDailySelect =
    "SELECT strftime('%Y-%m-%d', timestamp / 1000, 'unixepoch', 'localtime') AS date, COUNT(*), "
    "COALESCE(SUM(COALESCE(input_tokens, 0)), 0), COALESCE(SUM(COALESCE(output_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(cached_tokens, 0)), 0), COALESCE(SUM(COALESCE(cache_read_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(cache_creation_tokens, 0)), 0), COALESCE(SUM(COALESCE(latency_ms, 0)), 0), "
    "COUNT(latency_ms) FROM request_logs ";

// AVG skips NULLs and yields NULL when a group has no value at all, which is why the two AVG
// columns are read as optionals.
constexpr const char* kModelSelect =
    "SELECT model, provider, COUNT(*), COALESCE(SUM(input_tokens), 0), "
    "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(latency_ms), 0), AVG(ttft_ms), AVG(tpot_ms) "
    "FROM request_logs ";

// Without GROUP BY this yields exactly one row, even when no log matches. SUM over no rows is
// NULL, so the outer COALESCE is what turns an empty selection into zeros.
constexpr const char* kSectionSelect =
    "SELECT COUNT(*), COALESCE(SUM(COALESCE(input_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(output_tokens, 0)), 0), COALESCE(SUM(COALESCE(cached_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(cache_read_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(cache_creation_tokens, 0)), 0), COALESCE(SUM(COALESCE(latency_ms, 0)), 0), "
    "COUNT(latency_ms) FROM request_logs";

// Integer average with the fraction dropped: 1000 over 3 gives 333. A count of zero gives 0
// instead of dividing by zero.
int64_t average(int64_t sum, int64_t count) { return count > 0 ? sum / count : 0; }

// C++ division rounds toward zero, which would put moments just before 1970 into the wrong second
// or day. For -1 and 1000 the quotient is 0 with remainder -1, the signs differ, and the result
// becomes -1. The divisor must not be zero.
int64_t floor_div(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// The UTC offset in seconds that the local zone has at `seconds`, if the platform can tell.
std::optional<int64_t> utc_offset_at(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  // A time_t narrower than 64 bits would change the value; the round trip detects that and reports
  // the offset as unknown.
  if (static_cast<int64_t>(t) != seconds) return std::nullopt;
  struct tm local {};
  // localtime_r fails when the year does not fit in struct tm. The offset it fills in is positive
  // east of UTC and includes daylight saving time.
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<int64_t>(local.tm_gmtoff);
}

// Days since 1970-01-01 of the local calendar day holding `now_ms`.
int64_t local_day_of(int64_t now_ms) {
  const int64_t seconds = floor_div(now_ms, 1000);
  // Shifting by the offset before dividing makes the day change at local midnight. At 82,800
  // seconds (23:00 UTC on day 0) with an offset of 3600, the sum is 86,400 and the local day is 1.
  // An unknown offset falls back to the UTC day.
  return floor_div(util::sat_add(seconds, utc_offset_at(seconds).value_or(0)), 86'400);
}

// Sets the date fields alone and relies on LocalDateTime's zero defaults for hour, minute and
// second.
LocalDateTime midnight_of_day(int64_t days) {
  LocalDateTime local;
  util::civil_from_days(days, &local.year, &local.month, &local.day);
  return local;
}

}  // namespace

int64_t local_datetime_millis(const LocalDateTime& local) {
  // The local time counted as if it were UTC. The real instant is this value minus the zone's
  // offset, but the offset depends on the instant, so candidates are tried and checked below.
  // Saturating arithmetic keeps extreme years from overflowing.
  const int64_t naive = util::sat_add(
      util::sat_mul(util::days_from_civil(local.year, local.month, local.day), 86'400),
      static_cast<int64_t>(local.hour) * 3600 + static_cast<int64_t>(local.minute) * 60 + local.second);
  // The zone's offsets around the moment (a day either side holds any transition that can
  // touch it); each offset that maps some instant onto this local time gives a candidate.
  std::optional<int64_t> earliest;
  std::array<std::optional<int64_t>, 3> offsets = {utc_offset_at(util::sat_sub(naive, int64_t{86'400})),
                                                   utc_offset_at(naive),
                                                   utc_offset_at(util::sat_add(naive, int64_t{86'400}))};
  for (const auto& offset : offsets) {
    if (!offset) continue;
    // For 1970-01-02 00:00 at a constant offset of 3600, naive is 86,400 and the instant 82,800;
    // the offset there is 3600 again, so the candidate stands. When clocks go back from 7200 to
    // 3600, both candidates can pass and the one using 7200 is earlier. In a forward gap neither
    // passes.
    const int64_t instant = util::sat_sub(naive, *offset);
    if (utc_offset_at(instant) != offset) continue;  // that offset is not in force there
    if (!earliest || instant < *earliest) earliest = instant;
  }
  // No instant has this local time (a gap): read it as UTC.
  return util::sat_mul(earliest.value_or(naive), 1000);
}

util::Result<std::vector<DailyMetric>> get_daily_metrics(const std::filesystem::path& db_path,
                                                         int64_t days,
                                                         const std::optional<std::string>& endpoint) {
  // The clock is read once, so the current day and the window's start derive from the same
  // instant.
  return get_daily_metrics_at(db_path, days, endpoint, util::now_ms());
}

util::Result<std::vector<DailyMetric>> get_daily_metrics_at(const std::filesystem::path& db_path,
                                                            int64_t days,
                                                            const std::optional<std::string>& endpoint,
                                                            int64_t now_ms) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  const int64_t today = local_day_of(now_ms);
  int64_t first_day = today;
  // Today counts as one of the days, so 7 reaches back 6 days before today. Values below 2 keep
  // today as the first day.
  if (days >= 2) {
    const int64_t candidate = util::sat_sub(today, days - 1);
    // A very large `days` gives a candidate before the calendar range, and the window then starts
    // today.
    if (candidate >= util::days_from_civil(kMinCalendarYear, 1, 1)) first_day = candidate;
  }
  const int64_t since = local_datetime_millis(midnight_of_day(first_day));

  std::string sql = kDailySelect;
  // Placeholders are numbered without gaps, so the row limit moves from ?2 to ?3 when an endpoint
  // is given, and the binds below must follow. Newest-first order makes LIMIT drop the oldest days
  // if there are more groups than `days`, which can happen because the window has no upper bound.
  sql += endpoint ? "WHERE timestamp >= ?1 AND endpoint = ?2 GROUP BY date ORDER BY date DESC LIMIT ?3"
                  : "WHERE timestamp >= ?1 GROUP BY date ORDER BY date DESC LIMIT ?2";
  auto statement = (*db)->prepare_cached(sql);
  if (!statement) return std::move(statement).error();
  statement->bind(1, since);
  if (endpoint) {
    statement->bind(2, *endpoint).bind(3, days);
  } else {
    statement->bind(2, days);
  }
  std::vector<DailyMetric> series;
  auto read = storage::for_each_row(*statement, [&](storage::RowReader& row) {
    DailyMetric metric;
    metric.date = row.text(0);
    metric.request_count = row.i64(1);
    metric.input_tokens = row.i64(2);
    metric.output_tokens = row.i64(3);
    metric.cached_tokens = row.i64(4);
    metric.cache_read_tokens = row.i64(5);
    metric.cache_creation_tokens = row.i64(6);
    metric.avg_latency_ms = average(row.i64(7), row.i64(8));
    series.push_back(std::move(metric));
  });
  if (!read) return std::move(read).error();
  // The query had to run newest first for its LIMIT, so the oldest-first order is restored here.
  std::reverse(series.begin(), series.end());
  return series;
}

util::Result<std::vector<ModelUsageMetric>> get_model_usage_metrics(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    const std::optional<std::string>& endpoint) {
  return get_model_usage_metrics_at(db_path, days, limit, endpoint, util::now_ms());
}

util::Result<std::vector<ModelUsageMetric>> get_model_usage_metrics_at(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    const std::optional<std::string>& endpoint, int64_t now_ms) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // This window is a multiple of exactly 24 hours back from now and ignores local midnights. With
  // `days` of 1 it starts 86,400,000 ms ago, and a huge value saturates instead of wrapping.
  const int64_t since = util::sat_sub(now_ms, util::sat_mul(days, kDayMs));
  std::string sql = kModelSelect;
  sql += endpoint ? "WHERE timestamp >= ?1 AND endpoint = ?2 GROUP BY provider, model "
                    "ORDER BY COUNT(*) DESC LIMIT ?3"
                  : "WHERE timestamp >= ?1 GROUP BY provider, model ORDER BY COUNT(*) DESC LIMIT ?2";
  auto statement = (*db)->prepare_cached(sql);
  if (!statement) return std::move(statement).error();
  statement->bind(1, since);
  if (endpoint) {
    statement->bind(2, *endpoint).bind(3, limit);
  } else {
    statement->bind(2, limit);
  }
  std::vector<ModelUsageMetric> ranking;
  auto read = storage::for_each_row(*statement, [&](storage::RowReader& row) {
    ModelUsageMetric metric;
    metric.model = row.text(0);
    metric.provider = row.text(1);
    metric.requests = row.i64(2);
    metric.input_tokens = row.i64(3);
    metric.output_tokens = row.i64(4);
    // Divides by all requests of the pair, unlike the daily series: latencies of 100 and 200 plus
    // one log without a latency give 300 / 3 = 100, not 150.
    metric.avg_latency_ms = average(row.i64(5), metric.requests);
    metric.avg_ttft_ms = row.opt_f64(6);
    metric.avg_tpot_ms = row.opt_f64(7);
    ranking.push_back(std::move(metric));
  });
  if (!read) return std::move(read).error();
  return ranking;
}

// Works on the caller's connection, which lets the overview run it twice on a single one. Range
// and endpoint are independent filters, giving four statement texts.
util::Result<MetricsOverviewSection> request_log_metrics_section(
    storage::Connection& connection, const std::optional<std::pair<int64_t, int64_t>>& range,
    const std::optional<std::string>& endpoint) {
  std::string sql = kSectionSelect;
  if (range && endpoint) {
    sql += " WHERE timestamp >= ?1 AND timestamp < ?2 AND endpoint = ?3";
  } else if (range) {
    sql += " WHERE timestamp >= ?1 AND timestamp < ?2";
  } else if (endpoint) {
    sql += " WHERE endpoint = ?1";
  }
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::move(statement).error();
  if (range) statement->bind(1, range->first).bind(2, range->second);
  // The endpoint comes after the two range bounds when there is a range and is the sole parameter
  // otherwise, matching the texts chosen above.
  if (endpoint) statement->bind(range ? 3 : 1, *endpoint);
  MetricsOverviewSection section;
  auto read = storage::read_single_row(*statement, [&](storage::RowReader& row) {
    section.requests = row.i64(0);
    section.input_tokens = row.i64(1);
    section.output_tokens = row.i64(2);
    section.cached_tokens = row.i64(3);
    section.cache_read_tokens = row.i64(4);
    section.cache_creation_tokens = row.i64(5);
    section.avg_latency_ms = average(row.i64(6), row.i64(7));
  });
  if (!read) return std::move(read).error();
  return section;
}

util::Result<MetricsOverview> get_metrics_overview(const std::filesystem::path& db_path,
                                                   const std::optional<std::string>& endpoint) {
  return get_metrics_overview_at(db_path, endpoint, util::now_ms());
}

util::Result<MetricsOverview> get_metrics_overview_at(const std::filesystem::path& db_path,
                                                      const std::optional<std::string>& endpoint,
                                                      int64_t now_ms) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  MetricsOverview overview;
  // No range means all time; the endpoint filter still applies.
  auto totals = request_log_metrics_section(**db, std::nullopt, endpoint);
  if (!totals) return std::move(totals).error();
  overview.totals = *totals;
  const int64_t today = local_day_of(now_ms);
  // The end is the next day's local midnight, not the start plus 24 hours, so days of 23 or 25
  // hours around a clock change are covered exactly. The end is exclusive, so a log stamped at
  // midnight belongs to the new day alone.
  const std::pair<int64_t, int64_t> range{local_datetime_millis(midnight_of_day(today)),
                                          local_datetime_millis(midnight_of_day(today + 1))};
  auto today_section = request_log_metrics_section(**db, range, endpoint);
  if (!today_section) return std::move(today_section).error();
  overview.today = *today_section;
  return overview;
}

namespace {

// A two-integer aggregate since a cut-off, optionally for one endpoint.
util::Result<std::pair<int64_t, int64_t>> recent_pair(const std::filesystem::path& db_path,
                                                      std::string sql, int64_t since_ms,
                                                      const std::optional<std::string>& endpoint) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // `sql` must be a SELECT of two integer columns that ends with a space after its FROM clause,
  // since the condition is appended as is.
  sql += endpoint ? "WHERE timestamp >= ?1 AND endpoint = ?2" : "WHERE timestamp >= ?1";
  auto statement = (*db)->prepare_cached(sql);
  if (!statement) return std::move(statement).error();
  statement->bind(1, since_ms);
  if (endpoint) statement->bind(2, *endpoint);
  std::pair<int64_t, int64_t> pair;
  auto read = storage::read_single_row(*statement, [&](storage::RowReader& row) {
    pair.first = row.i64(0);
    pair.second = row.i64(1);
  });
  if (!read) return std::move(read).error();
  return pair;
}

}  // namespace

util::Result<std::pair<int64_t, int64_t>> get_recent_client_activity(
    const std::filesystem::path& db_path, int64_t since_ms, const std::optional<std::string>& endpoint) {
  // COUNT(DISTINCT) ignores NULL, so NULLIF keeps values that are empty after trimming from
  // counting as a client. The values "a", " a", "" and NULL count as one.
  return recent_pair(db_path,
                     "SELECT COUNT(DISTINCT NULLIF(TRIM(source_ip), '')), "
                     "COUNT(DISTINCT NULLIF(TRIM(session_id), '')) FROM request_logs ",
                     since_ms, endpoint);
}

util::Result<std::pair<int64_t, int64_t>> get_recent_throughput_metrics(
    const std::filesystem::path& db_path, int64_t since_ms, const std::optional<std::string>& endpoint) {
  // These are totals since the cut-off, not rates; logs without output tokens still count as
  // requests.
  return recent_pair(db_path,
                     "SELECT COUNT(*), COALESCE(SUM(COALESCE(output_tokens, 0)), 0) FROM request_logs ",
                     since_ms, endpoint);
}

}  // namespace observability
