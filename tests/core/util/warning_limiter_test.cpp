// The warning limiter: one warning per kind per window, kinds apart, the window measured from
// the last warning let through.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/util/warning_limiter.h"

namespace {

using namespace std::chrono_literals;

TEST(WarningLimiter, LetsEachKindThroughOncePerWindow) {
  struct Step {
    const char* kind;
    std::chrono::seconds at;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {"batch", 0s, true},    // the first of a kind always passes
      {"batch", 5s, false},   // inside its window
      {"row", 5s, true},      // another kind has its own window
      {"batch", 10s, true},   // the window is over at exactly its length
      {"batch", 19s, false},  // a new window started at 10 s
      {"row", 14s, false},
      {"row", 15s, true},
      {"batch", 20s, true},
  };
  util::WarningLimiter limiter(10s);
  const auto start = util::WarningLimiter::Clock::time_point{} + 1000s;
  for (const auto& step : steps) {
    EXPECT_EQ(limiter.allow(step.kind, start + step.at), step.allowed)
        << step.kind << " at " << step.at.count() << " s";
  }
}

}  // namespace
