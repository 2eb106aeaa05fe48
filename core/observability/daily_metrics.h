// Running totals per UTC day and client endpoint, one upsert per finished request.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/storage/sqlite.h"
#include "core/stream/usage.h"
#include "core/util/result.h"

namespace observability {

// Adds one request, its token counts and its latency to the row of (the UTC date of `now_ms`,
// endpoint), creating the row on the first request of the day. The count and the totals stick
// at the 64-bit limits instead of overflowing. On a connection whose write turn (and
// transaction) the caller holds.
util::Result<void> increment_daily_metrics_on(storage::Connection& connection, std::string_view endpoint,
                                              int64_t latency_ms, const stream::UsageStats& usage, int64_t now_ms);

// Adds `requests` requests with these summed totals to the row of (`date`, endpoint) in one
// upsert; the same as adding them one by one when every value is non-negative and their sums
// fit 64 bits. On a connection whose write turn (and transaction) the caller holds.
util::Result<void> add_daily_metrics_on(storage::Connection& connection, std::string_view date,
                                        std::string_view endpoint, int64_t requests, int64_t latency_ms,
                                        const stream::UsageStats& usage);

}  // namespace observability
