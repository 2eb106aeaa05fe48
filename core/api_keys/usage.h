// Gateway key usage: the per-key counters the proxy bumps when a request ends, and the two
// statistics read from the request log (usage per key over a window of days, and an overview
// of how many keys exist, are enabled and were active).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sqlite.h"
#include "core/stream/usage.h"
#include "core/util/result.h"

namespace api_keys {

// One group of request log rows (by key id and name).
struct ApiKeyUsageMetric {
  std::optional<int64_t> api_key_id;
  std::optional<std::string> api_key_name;
  int64_t requests = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<std::string> last_used_at;  // RFC 3339, UTC
};

struct ApiKeyOverviewMetrics {
  int64_t total_keys = 0;
  int64_t enabled_keys = 0;
  int64_t active_keys = 0;
  int64_t range_days = 0;
};

// Adds `requests` requests, whose input and output tokens `usage` sums, to the key's counters
// and stamps its last use. An id that names no row changes nothing and is no error. On a
// connection whose write turn (and transaction) the caller holds.
util::Result<void> record_api_key_usage_on(storage::Connection& connection, int64_t key_id,
                                           const stream::UsageStats& usage, int64_t requests = 1);

// Request-log rows of the last `days` (clamped to 1..90) days grouped by key, busiest first,
// at most `limit` (clamped to 1..50) groups; `endpoint` filters by exact endpoint name.
util::Result<std::vector<ApiKeyUsageMetric>> get_api_key_usage_metrics(
    const std::filesystem::path& db_path, int64_t days, int64_t limit,
    std::optional<std::string_view> endpoint);

// Key totals (all endpoints) and the number of distinct keys seen in the window.
util::Result<ApiKeyOverviewMetrics> get_api_key_overview_metrics(
    const std::filesystem::path& db_path, int64_t days, std::optional<std::string_view> endpoint);

template <typename J>
void to_json(J& out, const ApiKeyUsageMetric& metric) {
  out = J::object();
  out["apiKeyId"] = metric.api_key_id ? J(*metric.api_key_id) : J(nullptr);
  out["apiKeyName"] = metric.api_key_name ? J(*metric.api_key_name) : J(nullptr);
  out["requests"] = metric.requests;
  out["inputTokens"] = metric.input_tokens;
  out["outputTokens"] = metric.output_tokens;
  out["lastUsedAt"] = metric.last_used_at ? J(*metric.last_used_at) : J(nullptr);
}

template <typename J>
void to_json(J& out, const ApiKeyOverviewMetrics& metrics) {
  out = J::object();
  out["totalKeys"] = metrics.total_keys;
  out["enabledKeys"] = metrics.enabled_keys;
  out["activeKeys"] = metrics.active_keys;
  out["rangeDays"] = metrics.range_days;
}

}  // namespace api_keys
