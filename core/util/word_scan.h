// Eight bytes at a time: scans over text that is mostly plain look at a word of it at once and
// byte by byte only where a word holds a byte they care about.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace util::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first byte in memory is the word's lowest byte, which the scans that look for the first
// flagged byte of a word rely on.
static_assert(std::endian::native == std::endian::little);

inline std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` equals `byte`.
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// Nonzero when some byte of `word` is a control character below 0x20, '"' or '\\': the ASCII
// bytes a JSON string cannot hold as they are.
constexpr std::uint64_t has_json_escape(std::uint64_t word) {
  return ((word - kOnes * 0x20) & ~word & kHighs) | has_byte(word, '"') | has_byte(word, '\\');
}

}  // namespace util::word_scan
