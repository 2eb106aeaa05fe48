// Running totals per UTC day and client endpoint, one upsert per finished request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace observability {

// The five token counts of one reply, in the order they are added.
struct DailyUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
};

// Adds one request, its token counts and its latency to the row of (today's UTC date,
// endpoint), creating the row on the first request of the day. Totals stick at the largest
// 64-bit value instead of overflowing.
util::Result<void> increment_daily_metrics(const std::filesystem::path& db_path,
                                           std::string_view endpoint, int64_t latency_ms,
                                           const DailyUsage& usage);

// The same, at a given UTC instant (the date is taken from `now_ms`).
util::Result<void> increment_daily_metrics_at(const std::filesystem::path& db_path,
                                              std::string_view endpoint, int64_t latency_ms,
                                              const DailyUsage& usage, int64_t now_ms);

}  // namespace observability
