// Text helpers: Unicode white-space trimming, ASCII lower-casing, strict UTF-8 checks, lossy
// decoding, and an incremental decoder for streams cut at arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;

// Removes Unicode white space (tab, CR, LF, NBSP, ideographic space, ...) at both ends.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// A whole text as a decimal number with an optional sign ("+" or "-"): an integer that fits
// 64 bits, or a floating-point number (fraction and exponent allowed). Nothing for any other
// text, surrounding white space included.
std::optional<int64_t> parse_decimal_i64(std::string_view text) noexcept;
std::optional<double> parse_decimal_f64(std::string_view text) noexcept;

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the valid UTF-8 sequence (1-4 bytes, as is_valid_utf8 checks it) at the start of
// `bytes`; 0 when it is invalid or cut short, or `bytes` is empty.
size_t utf8_sequence_length(std::string_view bytes) noexcept;

// Length of the longest prefix of `bytes` that is valid UTF-8.
size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Turns a byte stream cut at arbitrary points into text: a multi-byte character split between
// two chunks is held back and delivered whole with the next chunk; invalid bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  // Text decoded from everything fed so far, minus an unfinished trailing sequence.
  std::string decode(std::string_view chunk);
  // Flushes what is held back (an unfinished sequence at the very end becomes U+FFFD).
  std::string finish();
  // How many bytes of an unfinished sequence are held back.
  [[nodiscard]] size_t pending_size() const noexcept { return pending_len_; }

 private:
  char pending_[4] = {};
  size_t pending_len_ = 0;
};

}  // namespace util
