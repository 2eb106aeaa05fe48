// Unicode white space, UTF-8 validation and lossy decoding, byte for byte.
#include "core/util/text.h"

#include <charconv>
#include <cstdint>

#include <simdjson.h>

#include "core/util/word_scan.h"

namespace util {

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> parse_decimal_i64(std::string_view text) noexcept { return parse_decimal<int64_t>(text); }
std::optional<double> parse_decimal_f64(std::string_view text) noexcept { return parse_decimal<double>(text); }

bool is_unicode_whitespace(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence starting at `p` (1-4), or 0 when it is invalid or
// truncated. `*cp` receives the code point.
size_t decode_one(const unsigned char* p, size_t avail, char32_t* cp) noexcept {
  unsigned char b0 = p[0];
  if (b0 < 0x80) { *cp = b0; return 1; }
  size_t len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; value = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return len;
}

// Number of bytes of the maximal prefix of a (possibly truncated) valid sequence at `p`;
// this many bytes become one U+FFFD. At least 1.
size_t invalid_span(const unsigned char* p, size_t avail) noexcept {
  unsigned char b0 = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i < len && i < avail; ++i) {
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return i;
}

// True when the bytes at `p` are a proper prefix of some valid sequence (more bytes needed).
bool is_incomplete_prefix(const unsigned char* p, size_t avail) noexcept {
  return avail > 0 && invalid_span(p, avail) == avail && avail < 4 && p[0] >= 0xC2 &&
         p[0] <= 0xF4 &&
         (avail < ((p[0] >= 0xF0) ? 4u : (p[0] >= 0xE0) ? 3u : 2u));
}

}  // namespace

std::string_view trim_start(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    if (p[i] < 0x80) {  // most text: no character to decode
      if (!is_unicode_whitespace(p[i])) break;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = decode_one(p + i, text.size() - i, &cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t end = text.size();
  while (end > 0) {
    if (p[end - 1] < 0x80) {  // an ASCII last character: no stepping back
      if (!is_unicode_whitespace(p[end - 1])) break;
      --end;
      continue;
    }
    // Step back to the start of the last character (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    size_t n = decode_one(p + start, end - start, &cp);
    if (n != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n && (word_scan::load_word(p + i) & word_scan::kHighs) == 0) i += 8;
    if (i >= n) break;
    if (p[i] < 0x80) { ++i; continue; }
    char32_t cp = 0;
    size_t len = decode_one(p + i, n - i, &cp);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  char32_t cp = 0;
  return decode_one(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &cp);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  // simdjson checks the same rules (no overlong forms, surrogates or code points past
  // U+10FFFF) many bytes at a time: every relayed stream piece and streamed text passes here.
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `bytes` to `out`, replacing invalid subsequences; stops before a trailing
// incomplete sequence when `hold_tail` is set and returns how many bytes were consumed.
size_t append_lossy(std::string& out, std::string_view bytes, bool hold_tail) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t valid = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.data() + i, valid);
    i += valid;
    if (i >= n) break;
    if (hold_tail && is_incomplete_prefix(p + i, n - i)) return i;
    out.append(kReplacement);
    i += invalid_span(p + i, n - i);
  }
  return n;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  append_lossy(out, bytes, false);
  return out;
}

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
  std::string out;
  if (pending_len_ != 0) {
    // Complete the held-back character with the first bytes of this chunk.
    // `held` is never above the 4 bytes of `pending_`; saying so lets the compiler see that
    // every copy below stays inside `buf`.
    const size_t held = std::min(pending_len_, sizeof(pending_));
    char buf[8];
    size_t take = std::min(chunk.size(), sizeof(buf) - held);
    __builtin_memcpy(buf, pending_, held);
    __builtin_memcpy(buf + held, chunk.data(), take);
    std::string_view joined(buf, held + take);
    const auto* p = reinterpret_cast<const unsigned char*>(joined.data());
    char32_t cp = 0;
    size_t len = decode_one(p, joined.size(), &cp);
    size_t used;
    if (len != 0) {
      // A UTF-8 sequence is at most four bytes.
      out.assign(joined.data(), std::min<size_t>(len, 4));
      used = len;
    } else if (is_incomplete_prefix(p, joined.size())) {
      // Still not enough bytes: keep everything.
      __builtin_memcpy(pending_, joined.data(), joined.size());
      pending_len_ = joined.size();
      return out;
    } else {
      out.append(kReplacement);
      used = invalid_span(p, joined.size());
    }
    // `used` bytes of `joined` are consumed; the ones past the old pending come from chunk.
    size_t from_chunk = used > held ? used - held : 0;
    if (used < held) {
      // Part of the old pending bytes remain undecoded: re-feed them ahead of the chunk.
      std::string rest(pending_ + used, held - used);
      pending_len_ = 0;
      rest.append(chunk);
      out += decode(rest);
      return out;
    }
    pending_len_ = 0;
    chunk.remove_prefix(from_chunk);
  }
  out.reserve(out.size() + chunk.size());
  size_t consumed = append_lossy(out, chunk, true);
  pending_len_ = chunk.size() - consumed;
  __builtin_memcpy(pending_, chunk.data() + consumed, pending_len_);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (pending_len_ == 0) return std::string();
  std::string out = utf8_lossy(std::string_view(pending_, pending_len_));
  pending_len_ = 0;
  return out;
}

}  // namespace util
