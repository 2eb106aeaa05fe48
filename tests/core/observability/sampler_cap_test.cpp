// The byte-rate samples are bounded: status requests with ever new filters cannot grow the
// sampler without end; the least recently used key goes first and then reads as new.
#include <gtest/gtest.h>

#include "core/observability/runtime_sampler.h"

using namespace std::chrono_literals;

namespace {

struct NoProcess final : observability::ProcessStatsReader {
  std::optional<uint64_t> cpu_time_ns() override { return std::nullopt; }
  std::optional<uint64_t> resident_memory_bytes() override { return std::nullopt; }
};

}  // namespace

TEST(RuntimeSamplerCap, KeepsTheMostRecentlyUsedKeys) {
  std::chrono::steady_clock::time_point now{};
  observability::RuntimeMetricsSampler sampler(std::make_unique<NoProcess>(), [&] { return now; }, 1.0f);
  using Rates = std::pair<double, double>;
  constexpr size_t cap = observability::RuntimeMetricsSampler::kMaxBandwidthSamples;

  EXPECT_EQ(sampler.current_bandwidth_metrics("__all__", 0, 0), (Rates{0, 0}));
  for (int i = 0; i < 10'000; ++i) {
    now += 1ms;
    sampler.current_bandwidth_metrics("filter-" + std::to_string(i), 0, 0);
    // The unfiltered view is asked for now and then, so it stays among the recent keys.
    if (i % 100 == 0) sampler.current_bandwidth_metrics("__all__", static_cast<uint64_t>(i), 0);
  }
  EXPECT_EQ(sampler.bandwidth_sample_count(), cap);

  // Still known: its rate covers the time since its last use.
  now += 1s;
  auto all = sampler.current_bandwidth_metrics("__all__", 9'900 + 1'000, 0);
  EXPECT_GT(all.first, 0.0);
  // The newest filter is known too; an early one was dropped and reads as a first sample.
  now += 1s;
  EXPECT_EQ(sampler.current_bandwidth_metrics("filter-9999", 100, 100), (Rates{50, 50}));  // 2 s since its use
  EXPECT_EQ(sampler.current_bandwidth_metrics("filter-0", 100, 100), (Rates{0, 0}));
  EXPECT_EQ(sampler.bandwidth_sample_count(), cap);
  now += 1s;
  EXPECT_EQ(sampler.current_bandwidth_metrics("filter-0", 300, 100), (Rates{200, 0}));
}
