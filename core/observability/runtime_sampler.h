// The runtime status's view of the gateway process: the share of the machine's CPU it used
// since the previous reading, and byte rates from the running byte counters. Not thread-safe:
// the shared application state keeps it behind a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/observability/process_stats.h"

namespace observability {

class RuntimeMetricsSampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // This process, the steady clock and the CPUs available to the process. Takes the first CPU
  // reading. Never fails.
  RuntimeMetricsSampler();
  // The same with a given process reader, clock and CPU count (below 1 counts as 1).
  RuntimeMetricsSampler(std::unique_ptr<ProcessStatsReader> process, Clock clock, float cpu_count);

  // CPU used since the previous reading (or creation), in percent of all CPUs: 0 to 100.
  // Nothing when the process cannot be read.
  std::optional<double> current_process_cpu_usage_percent();

  // (received, sent) bytes per second since the previous call with the same key, from running
  // totals; (0, 0) on a key's first call or when no time has passed. A total that went down
  // gives 0 for its direction. Each call replaces the key's sample. Keys come from callers
  // (any web page can ask for a status with a new filter), so at most kMaxBandwidthSamples
  // are kept: the least recently used goes first, and its next call reads as a first one.
  std::pair<double, double> current_bandwidth_metrics(std::string_view key, uint64_t received_total,
                                                      uint64_t sent_total);

  static constexpr size_t kMaxBandwidthSamples = 256;
  [[nodiscard]] size_t bandwidth_sample_count() const noexcept { return bandwidth_.size(); }

  [[nodiscard]] uint32_t process_id() const noexcept { return process_id_; }
  [[nodiscard]] float cpu_count() const noexcept { return cpu_count_; }

 private:
  struct CpuReading {
    uint64_t cpu_time_ns = 0;
    std::chrono::steady_clock::time_point instant;
  };
  struct BandwidthSample {
    uint64_t received = 0;
    uint64_t sent = 0;
    std::chrono::steady_clock::time_point instant;
    std::list<std::string>::iterator recency;  // this key's place in recency_
  };

  std::unique_ptr<ProcessStatsReader> process_;
  Clock clock_;
  uint32_t process_id_ = 0;
  float cpu_count_ = 1.0f;
  std::optional<CpuReading> last_cpu_;
  std::unordered_map<std::string, BandwidthSample> bandwidth_;
  std::list<std::string> recency_;  // keys of bandwidth_, most recently used first
};

}  // namespace observability
