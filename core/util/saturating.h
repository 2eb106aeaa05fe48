// Saturating arithmetic for token and byte counts: a sum that would overflow sticks at the
// limit instead of wrapping (signed overflow is undefined behaviour in C++).
#pragma once

#include <cstdint>
#include <limits>

namespace util {

constexpr int64_t sat_add(int64_t a, int64_t b) noexcept {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

constexpr int64_t sat_sub(int64_t a, int64_t b) noexcept {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

// Product that saturates at the limits (used for day and millisecond arithmetic).
constexpr int64_t sat_mul(int64_t a, int64_t b) noexcept {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace util
