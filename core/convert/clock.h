// The clock converted replies read their `created` time from. Converters take it as an argument
// so tests can fix the time and golden outputs stay byte for byte the same.
#pragma once

#include <cstdint>

namespace convert {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch, UTC.
  [[nodiscard]] virtual int64_t unix_seconds() const noexcept = 0;
};

// The process's real clock.
const Clock& system_clock() noexcept;

// A clock stopped at one instant.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) noexcept : seconds_(unix_seconds) {}
  [[nodiscard]] int64_t unix_seconds() const noexcept override { return seconds_; }

 private:
  int64_t seconds_;
};

}  // namespace convert
