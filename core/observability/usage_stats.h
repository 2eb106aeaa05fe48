// Usage figures over the request log: a daily series by local calendar day, a ranking of
// provider and model pairs, an overview of all time and of today, and the two short-window
// figures of the runtime status. Each is one aggregate statement run by the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace observability {

// One local calendar day of logs.
struct DailyMetric {
  std::string date;  // local "%Y-%m-%d"
  int64_t request_count = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t avg_latency_ms = 0;  // over the logs that have a latency
};

// One provider and model pair.
struct ModelUsageMetric {
  std::string model;
  std::string provider;
  int64_t requests = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t avg_latency_ms = 0;  // latency sum over every log of the pair
  std::optional<double> avg_ttft_ms;
  std::optional<double> avg_tpot_ms;
};

struct MetricsOverviewSection {
  int64_t requests = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t avg_latency_ms = 0;  // over the logs that have a latency
};

struct MetricsOverview {
  MetricsOverviewSection totals;
  MetricsOverviewSection today;  // the current local day
};

// A local date and time without zone.
struct LocalDateTime {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The UTC milliseconds of a local moment in the process's time zone: the one instant it names,
// the earlier of two when the clock was turned back, or the moment read as UTC when it falls
// in a gap where the clock was turned forward. Never fails.
int64_t local_datetime_millis(const LocalDateTime& local);

// Daily series over the last `days` local days (today included), oldest first; days without
// logs are left out. `days` also limits the number of rows as passed (0: none; negative: no
// limit, window from today's midnight).
util::Result<std::vector<DailyMetric>> get_daily_metrics(const std::filesystem::path& db_path,
                                                         int64_t days,
                                                         const std::optional<std::string>& endpoint);

// Pairs over a rolling window of `days` × 24 hours, most requests first, at most `limit`.
util::Result<std::vector<ModelUsageMetric>> get_model_usage_metrics(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    const std::optional<std::string>& endpoint);

util::Result<MetricsOverview> get_metrics_overview(const std::filesystem::path& db_path,
                                                   const std::optional<std::string>& endpoint);

// The aggregate of the logs in [range.first, range.second) (all logs without a range).
util::Result<MetricsOverviewSection> request_log_metrics_section(
    storage::Connection& connection, const std::optional<std::pair<int64_t, int64_t>>& range,
    const std::optional<std::string>& endpoint);

// (distinct client addresses, distinct client sessions) since `since_ms`, blanks trimmed.
util::Result<std::pair<int64_t, int64_t>> get_recent_client_activity(
    const std::filesystem::path& db_path, int64_t since_ms, const std::optional<std::string>& endpoint);

// (requests, output tokens) since `since_ms`.
util::Result<std::pair<int64_t, int64_t>> get_recent_throughput_metrics(
    const std::filesystem::path& db_path, int64_t since_ms, const std::optional<std::string>& endpoint);

// The same at a given instant, for callers that fix "now" (tests, benchmarks).
util::Result<std::vector<DailyMetric>> get_daily_metrics_at(const std::filesystem::path& db_path,
                                                            int64_t days,
                                                            const std::optional<std::string>& endpoint,
                                                            int64_t now_ms);
util::Result<std::vector<ModelUsageMetric>> get_model_usage_metrics_at(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    const std::optional<std::string>& endpoint, int64_t now_ms);
util::Result<MetricsOverview> get_metrics_overview_at(const std::filesystem::path& db_path,
                                                      const std::optional<std::string>& endpoint,
                                                      int64_t now_ms);

// ---- JSON forms, keys in declaration order (for an ordered JSON type) ----

namespace detail {
// The five token sums and the average latency, shared by the daily and overview forms.
template <typename J, typename Totals>
void write_token_totals(J& out, const Totals& t) {
  out["inputTokens"] = t.input_tokens;
  out["outputTokens"] = t.output_tokens;
  out["cachedTokens"] = t.cached_tokens;
  out["cacheReadTokens"] = t.cache_read_tokens;
  out["cacheCreationTokens"] = t.cache_creation_tokens;
  out["avgLatencyMs"] = t.avg_latency_ms;
}
}  // namespace detail

template <typename J>
void to_json(J& out, const DailyMetric& m) {
  out = J::object();
  out["date"] = m.date;
  out["requestCount"] = m.request_count;
  detail::write_token_totals(out, m);
}

template <typename J>
void to_json(J& out, const ModelUsageMetric& m) {
  out = J::object();
  out["model"] = m.model;
  out["provider"] = m.provider;
  out["requests"] = m.requests;
  out["inputTokens"] = m.input_tokens;
  out["outputTokens"] = m.output_tokens;
  out["avgLatencyMs"] = m.avg_latency_ms;
  out["avgTtftMs"] = m.avg_ttft_ms ? J(*m.avg_ttft_ms) : J(nullptr);
  out["avgTpotMs"] = m.avg_tpot_ms ? J(*m.avg_tpot_ms) : J(nullptr);
}

template <typename J>
void to_json(J& out, const MetricsOverviewSection& s) {
  out = J::object();
  out["requests"] = s.requests;
  detail::write_token_totals(out, s);
}

template <typename J>
void to_json(J& out, const MetricsOverview& overview) {
  out = J::object();
  out["totals"] = J(overview.totals);
  out["today"] = J(overview.today);
}

}  // namespace observability
