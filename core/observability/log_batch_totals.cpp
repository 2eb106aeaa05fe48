// Per-transaction sums of the request log's counter rows.
#include "core/observability/log_batch_totals.h"

#include "core/api_keys/usage.h"
#include "core/observability/daily_metrics.h"
#include "core/util/time.h"

namespace observability {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Division in C++ rounds toward zero, so a time before the epoch with a remainder needs one day
// less: -1 ms gives 0 - 1 = -1, while -86,400,000 ms divides evenly and stays -1. Times from 0 to
// 86,399,999 are day 0.
std::int64_t day_of(std::int64_t ms) { return ms / kDayMs - (ms % kDayMs < 0 ? 1 : 0); }

bool non_negative(const stream::UsageStats& usage) {
  return usage.input_tokens >= 0 && usage.output_tokens >= 0 && usage.cached_tokens >= 0 &&
         usage.cache_read_tokens >= 0 && usage.cache_creation_tokens >= 0;
}

// Adds `value` to `total` unless that passes the 64-bit limit; false then, with `total` as it was.
bool add_to(std::int64_t& total, std::int64_t value) {
  // The builtin stores the wrapped result even when it reports overflow, so it writes to a local
  // and `total` changes only after success.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(total, value, &sum)) return false;
  total = sum;
  return true;
}

}  // namespace

util::Result<void> LogBatchTotals::add_daily_metrics(storage::Connection& connection, std::string_view endpoint,
                                                     std::int64_t latency_ms, const stream::UsageStats& usage,
                                                     std::int64_t now_ms) {
  const std::int64_t day = day_of(now_ms);
  Day* entry = nullptr;
  // The search stops at days_used_ because the spare entries behind it still hold the day and
  // endpoint of an earlier batch and could match by mistake.
  for (std::size_t i = 0; i < days_used_; ++i) {
    if (days_[i].day == day && days_[i].endpoint == endpoint) {
      entry = &days_[i];
      break;
    }
  }
  if (latency_ms < 0 || !non_negative(usage)) {
    // Saturation makes the order of mixed signs matter: what was summed goes first.
    if (entry != nullptr) {
      // write_day zeroes the entry but leaves it in use, so later requests of this batch for the
      // same day and endpoint find it and start summing again from zero.
      if (auto written = write_day(connection, *entry); !written) return written;
    }
    return increment_daily_metrics_on(connection, endpoint, latency_ms, usage, now_ms);
  }
  if (entry == nullptr) {
    // A spare entry is taken before the vector grows. It still holds the values of a cleared
    // batch, so each field is set again below.
    if (days_used_ == days_.size()) days_.emplace_back();
    entry = &days_[days_used_++];
    entry->day = day;
    entry->endpoint.assign(endpoint);
    entry->requests = 0;
    entry->latency_ms = 0;
    entry->usage = {};
  }
  // The additions run on a copy. If a later counter overflowed after earlier ones had been added
  // in place, the written row would contain part of this request, which is then counted again in
  // the new sum.
  Day sum = *entry;
  if (!add_to(sum.requests, 1) || !add_to(sum.latency_ms, latency_ms) ||
      !add_to(sum.usage.input_tokens, usage.input_tokens) || !add_to(sum.usage.output_tokens, usage.output_tokens) ||
      !add_to(sum.usage.cached_tokens, usage.cached_tokens) ||
      !add_to(sum.usage.cache_read_tokens, usage.cache_read_tokens) ||
      !add_to(sum.usage.cache_creation_tokens, usage.cache_creation_tokens)) {
    // The sum would pass the limit: what was summed is written, and this request starts anew.
    if (auto written = write_day(connection, *entry); !written) return written;
    // With latency_ms at the limit minus 5 and a request of 10 ms, the old sum has just been
    // written, and the entry now holds one request with 10 ms.
    entry->requests = 1;
    entry->latency_ms = latency_ms;
    entry->usage = usage;
    return util::ok();
  }
  entry->requests = sum.requests;
  entry->latency_ms = sum.latency_ms;
  entry->usage = sum.usage;
  return util::ok();
}

util::Result<void> LogBatchTotals::add_key_usage(storage::Connection& connection, std::int64_t key_id,
                                                 const stream::UsageStats& usage) {
  Key* entry = nullptr;
  for (std::size_t i = 0; i < keys_used_; ++i) {
    if (keys_[i].key_id == key_id) {
      entry = &keys_[i];
      break;
    }
  }
  // The test covers the two token counts that a Key sums. A negative one is recorded directly,
  // after the pending sum for the same key, to keep the order of additions.
  if (usage.input_tokens < 0 || usage.output_tokens < 0) {
    if (entry != nullptr) {
      if (auto written = write_key(connection, *entry); !written) return written;
    }
    return api_keys::record_api_key_usage_on(connection, key_id, usage);
  }
  if (entry == nullptr) {
    if (keys_used_ == keys_.size()) keys_.emplace_back();
    entry = &keys_[keys_used_++];
    *entry = Key{key_id, 0, 0, 0};
  }
  // As with the daily metrics, a copy takes the additions so that an overflow in the second or
  // third one leaves the entry as it was for write_key.
  Key sum = *entry;
  if (!add_to(sum.requests, 1) || !add_to(sum.input_tokens, usage.input_tokens) ||
      !add_to(sum.output_tokens, usage.output_tokens)) {
    if (auto written = write_key(connection, *entry); !written) return written;
    *entry = Key{key_id, 1, usage.input_tokens, usage.output_tokens};
    return util::ok();
  }
  *entry = sum;
  return util::ok();
}

util::Result<void> LogBatchTotals::write_day(storage::Connection& connection, Day& day) {
  // A summed request raises this count by one, so zero means nothing is pending, as after an early
  // write, and no empty upsert is sent.
  if (day.requests == 0) return util::ok();
  // The day number is turned back into its first millisecond for the date: day 1 becomes
  // 86,400,000 ms, which is 1970-01-02 in UTC.
  auto added = add_daily_metrics_on(connection, util::utc_date_from_ms(day.day * kDayMs), day.endpoint, day.requests,
                                    day.latency_ms, day.usage);
  if (!added) return added;
  // Zeroed only once the row is written: a failed write keeps its sums, and a successful one is
  // not added a second time by the final write().
  day.requests = 0;
  day.latency_ms = 0;
  day.usage = {};
  return util::ok();
}

util::Result<void> LogBatchTotals::write_key(storage::Connection& connection, Key& key) {
  if (key.requests == 0) return util::ok();
  // The summed request count goes along with the tokens, so one call stands for many requests. A
  // Key does not hold the three cache counts, so they are passed as 0.
  auto added = api_keys::record_api_key_usage_on(connection, key.key_id,
                                                 stream::UsageStats{key.input_tokens, key.output_tokens, 0, 0, 0},
                                                 key.requests);
  if (!added) return added;
  key.requests = 0;
  key.input_tokens = 0;
  key.output_tokens = 0;
  return util::ok();
}

util::Result<void> LogBatchTotals::write(storage::Connection& connection, std::string_view& failed_kind) {
  // A failure returns before clear(), when rows written earlier in the loop are already zeroed.
  // The totals then no longer describe the whole batch, so after a rollback they have to be
  // cleared, not written again. `failed_kind` views a string literal and stays valid after the
  // return.
  for (std::size_t i = 0; i < days_used_; ++i) {
    if (auto written = write_day(connection, days_[i]); !written) {
      failed_kind = "daily metrics";
      return written;
    }
  }
  for (std::size_t i = 0; i < keys_used_; ++i) {
    if (auto written = write_key(connection, keys_[i]); !written) {
      failed_kind = "key usage";
      return written;
    }
  }
  clear();
  return util::ok();
}

// Resetting the two counts is enough, since the searches and write() stop at them; the vectors and
// the endpoint strings keep their memory.
void LogBatchTotals::clear() noexcept {
  days_used_ = 0;
  keys_used_ = 0;
}

}  // namespace observability
