// CPU share and byte rates. Each reading covers the span since the previous one, whoever asked.
#include "core/observability/runtime_sampler.h"

#include <algorithm>
#include <limits>

namespace observability {

// Turns ever-growing totals into rates by keeping the previous reading and dividing the difference
// by the time between the two. CPU use has one such reading for the whole process, while bandwidth
// has one per key in a bounded map, with a recency list deciding which key is dropped. Asking for
// a figure also replaces the stored reading, so two callers sharing a sampler shorten each other's
// spans. This constructor supplies the platform's reader, the steady clock and the CPU count.
RuntimeMetricsSampler::RuntimeMetricsSampler()
    : RuntimeMetricsSampler(make_process_stats_reader(), [] { return std::chrono::steady_clock::now(); },
                            static_cast<float>(available_cpu_count())) {}

RuntimeMetricsSampler::RuntimeMetricsSampler(std::unique_ptr<ProcessStatsReader> process, Clock clock,
                                             float cpu_count)
    : process_(std::move(process)),
      clock_(std::move(clock)),
      process_id_(current_process_id()),
      cpu_count_(cpu_count) {
  // Taking a reading now lets the first query cover the time since construction; if it fails, that
  // query returns 0 and becomes the baseline.
  if (auto cpu = process_->cpu_time_ns()) last_cpu_ = CpuReading{*cpu, clock_()};
}

std::optional<double> RuntimeMetricsSampler::current_process_cpu_usage_percent() {
  const auto cpu = process_->cpu_time_ns();
  if (!cpu) return std::nullopt;
  const CpuReading now{*cpu, clock_()};
  const std::optional<CpuReading> previous = last_cpu_;
  // Stored before the checks below, so a reading that yields 0 still starts the next span.
  last_cpu_ = now;
  if (!previous) return 0.0;
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.instant - previous->instant).count();
  // Guards the division against an empty span and the unsigned subtraction against wrapping.
  if (wall_ns <= 0 || now.cpu_time_ns < previous->cpu_time_ns) return 0.0;
  // Percent of one CPU (above 100 when several are busy), then shared out over all of them.
  const float one_cpu_percent = static_cast<float>(now.cpu_time_ns - previous->cpu_time_ns) /
                                static_cast<float>(wall_ns) * 100.0f;
  // Two seconds of CPU time in one second is 200 percent of one CPU, or 50 on four.
  const float usage = one_cpu_percent / std::max(cpu_count_, 1.0f);
  return static_cast<double>(std::clamp(usage, 0.0f, 100.0f));
}

std::pair<double, double> RuntimeMetricsSampler::current_bandwidth_metrics(std::string_view key,
                                                                           uint64_t received_total,
                                                                           uint64_t sent_total) {
  const auto now = clock_();
  auto slot = bandwidth_.find(std::string(key));
  if (slot == bandwidth_.end()) {
    if (bandwidth_.size() >= kMaxBandwidthSamples) {
      // The map entry goes first because its key is read from the list node that is removed next.
      bandwidth_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.emplace_front(key);
    bandwidth_.emplace(std::string(key), BandwidthSample{received_total, sent_total, now, recency_.begin()});
    return {0.0, 0.0};
  }
  // Splicing moves the node without invalidating iterators, so the key becomes the newest and
  // begin() below refers to that same node.
  recency_.splice(recency_.begin(), recency_, slot->second.recency);
  const BandwidthSample previous = slot->second;
  slot->second = BandwidthSample{received_total, sent_total, now, recency_.begin()};
  const double elapsed =
      now > previous.instant ? std::chrono::duration<double>(now - previous.instant).count() : 0.0;
  if (elapsed <= std::numeric_limits<double>::epsilon()) return {0.0, 0.0};
  auto rate = [&](uint64_t total, uint64_t before) {
    // A total that fell, as after a counter restart, gives 0 instead of a wrapped difference.
    // Going from 1000 to 4000 bytes in 2 seconds gives 1500 per second.
    return total > before ? static_cast<double>(total - before) / elapsed : 0.0;
  };
  return {rate(received_total, previous.received), rate(sent_total, previous.sent)};
}

}  // namespace observability
