// When the idle trim gives memory back: a quiet process that grew since its last trim, or
// freed memory since, is trimmed; one that did neither is left alone.
#include <gtest/gtest.h>

#include <cstdint>

#include "server/memory_trim.h"

namespace {

constexpr std::int64_t kTrimMiB = 1 << 20;

// A burst's idle connections are open while the process goes quiet, so the trim runs then and
// finds nothing to give back; when they close, the resident size does not grow, but the heaps
// now hold what the connections freed, and only a trim hands it back.
TEST(MemoryTrim, AQuietProcessIsTrimmedWhenItGrewOrFreedMemorySinceTheLastTrim) {
  const memory::MemoryFigures after_trim{.resident = 400 * kTrimMiB, .heap_in_use = 300 * kTrimMiB};
  struct Case {
    const char* name;
    memory::MemoryFigures now;
    bool trimmed;
  };
  const Case cases[] = {
      {"nothing changed", after_trim, false},
      {"grew by less than 1 MiB", {400 * kTrimMiB + kTrimMiB / 2, 300 * kTrimMiB + kTrimMiB / 2}, false},
      {"grew", {420 * kTrimMiB, 320 * kTrimMiB}, true},
      {"freed what a burst's connections held", {400 * kTrimMiB, 10 * kTrimMiB}, true},
      {"freed less than 1 MiB", {400 * kTrimMiB, 300 * kTrimMiB - kTrimMiB / 2}, false},
      {"grew a little and freed a lot", {400 * kTrimMiB + kTrimMiB / 2, 200 * kTrimMiB}, true},
      {"resident size unreadable", {-1, 10 * kTrimMiB}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory::worth_trimming(after_trim, c.now), c.trimmed) << c.name;
  }
}

}  // namespace
