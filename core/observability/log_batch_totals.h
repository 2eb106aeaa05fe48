// Counters that many requests of one log-writer transaction add to (the day's metrics of an
// endpoint, a gateway key's usage), summed in memory while the transaction's operations run and
// written with one upsert per counter row just before its COMMIT.
//
// The stored result is the one the requests' own upserts would leave: only non-negative values
// are summed (a negative count, or a sum that would pass the 64-bit limit, first writes what was
// summed for that row and then goes to the database on its own), so the database's saturating
// additions reach the same totals in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sqlite.h"
#include "core/stream/usage.h"
#include "core/util/result.h"

namespace observability {

class LogBatchTotals {
 public:
  // One request added to the day's metrics of `endpoint` (the day taken from `now_ms`).
  util::Result<void> add_daily_metrics(storage::Connection& connection, std::string_view endpoint,
                                       std::int64_t latency_ms, const stream::UsageStats& usage, std::int64_t now_ms);
  // One request added to a gateway key's usage counters.
  util::Result<void> add_key_usage(storage::Connection& connection, std::int64_t key_id,
                                   const stream::UsageStats& usage);

  // Writes every summed row and empties the totals; on failure names the row kind that failed.
  util::Result<void> write(storage::Connection& connection, std::string_view& failed_kind);
  // Forgets what was summed (the transaction was rolled back); keeps the memory for reuse.
  void clear() noexcept;
  [[nodiscard]] bool empty() const noexcept { return days_used_ == 0 && keys_used_ == 0; }

 private:
  struct Day {
    std::int64_t day = 0;  // days since the epoch (UTC)
    std::string endpoint;
    std::int64_t requests = 0;
    std::int64_t latency_ms = 0;
    stream::UsageStats usage;
  };
  struct Key {
    std::int64_t key_id = 0;
    std::int64_t requests = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
  };
  util::Result<void> write_day(storage::Connection& connection, Day& day);
  util::Result<void> write_key(storage::Connection& connection, Key& key);

  // Entries past *_used_ are spare, kept so that a steady stream of batches allocates nothing.
  std::vector<Day> days_;
  std::size_t days_used_ = 0;
  std::vector<Key> keys_;
  std::size_t keys_used_ = 0;
};

}  // namespace observability
