/*
 * Pins down the exact edges of the text helpers: trimming, number parsing, UTF-8 checking and
 * decoding, base64 and hex, saturating arithmetic, timestamps and id suffixes. Most cases pair an
 * accepted input with its nearest refused or clamped neighbour. The UTF-8 tests also compare
 * different routes to one answer, whole text against stepwise and one piece against many, because
 * the routes must agree at every offset and split.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/util/base64.h"
#include "core/util/ids.h"
#include "core/util/saturating.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace {

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(util::trim(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");  // NBSP, ideographic space
  // The literal is split because a hex escape takes every hex digit after it: "\x8Ba" would be
  // read as one oversized escape.
  EXPECT_EQ(util::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");       // zero-width space is not white
  EXPECT_EQ(util::trim("   "), "");
  // Bytes that are not UTF-8 count as text, so trimming stops at them.
  EXPECT_EQ(util::trim("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(util::ascii_lower("AUTO Ä"), "auto Ä");
}

TEST(ParseDecimal, WholeTextWithOptionalSign) {
  EXPECT_EQ(util::parse_decimal_i64("42"), 42);
  EXPECT_EQ(util::parse_decimal_i64("+42"), 42);
  EXPECT_EQ(util::parse_decimal_i64("-42"), -42);
  EXPECT_EQ(util::parse_decimal_i64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  // The last number is one past the int64 maximum: overflow is refused, not clamped. One sign is
  // allowed, and no white space.
  for (std::string_view bad : {"", "+", "++1", "+-1", " 1", "1 ", "1.5", "9223372036854775808", "0x1"}) {
    EXPECT_EQ(util::parse_decimal_i64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(util::parse_decimal_f64("+1.5e3"), 1500.0);
  EXPECT_EQ(util::parse_decimal_f64("-.5"), -0.5);
  EXPECT_EQ(util::parse_decimal_f64("1.5x"), std::nullopt);
  EXPECT_EQ(util::parse_decimal_f64("+-1"), std::nullopt);
}

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(util::is_valid_utf8("héllo 你好 😀"));
  // In order: an overlong slash, a surrogate, a code point above U+10FFFF, a sequence cut short
  // and a lone continuation byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xBD", "\x80"}) {
    EXPECT_FALSE(util::is_valid_utf8(bad)) << bad;
  }
  // The two bytes of the cut sequence become one U+FFFD, not two.
  EXPECT_EQ(util::utf8_lossy("a\xE4\xBD" "b"), "a\xEF\xBF\xBD" "b");
}

// The whole-text check reads many bytes at a time; the lossy decoder steps character by
// character. Both must find the same fault wherever it sits in a long text, in the middle of a
// block or across two.
TEST(Utf8, WholeTextCheckAgreesWithTheStepwiseReadingAtEveryOffset) {
  // The last two are edges, U+10FFFF and U+D7FF, the latter just below the surrogates.
  const std::string valid[] = {"é", "你", "😀", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"};
  const std::string invalid[] = {"\xC0\xAF", "\xC1\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x9F\xBF",
                                 "\xF0\x8F\xBF\xBF", "\xE4\xBD", "\x80", "\xBF", "\xF8\x88\x80\x80\x80", "\xFF"};
  const std::string filler = std::string(70, 'a') + "ü" + std::string(70, 'b');
  for (size_t at = 0; at <= filler.size(); ++at) {
    // A piece put between the two bytes of "ü", at offset 71, would break that character, so even
    // the valid pieces would fail. The size check keeps the index within the text at the final
    // offset.
    if (at > 0 && at < filler.size() && (filler[at] & 0xC0) == 0x80) continue;  // inside "ü"
    for (const auto& piece : valid) {
      const std::string text = filler.substr(0, at) + piece + filler.substr(at);
      EXPECT_TRUE(util::is_valid_utf8(text)) << "at " << at;
    }
    for (const auto& piece : invalid) {
      const std::string text = filler.substr(0, at) + piece + filler.substr(at);
      EXPECT_FALSE(util::is_valid_utf8(text)) << ::testing::PrintToString(piece) << " at " << at;
      // The valid prefix must end exactly where the piece begins. This holds for the cut
      // "\xE4\xBD" too, since what follows it is a letter, the lead byte of "ü" or the end, never
      // a continuation byte.
      EXPECT_EQ(util::valid_utf8_prefix(text), at) << ::testing::PrintToString(piece) << " at " << at;
    }
  }
}

TEST(Utf8StreamDecoder, SameTextForEverySplitPoint) {
  const std::string text = "abc 你好, world 😀! ünï 中文🎉";
  // Tries every cut into three pieces, empty ones included, so each multi-byte character is split
  // at each of its inner bytes.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      util::Utf8StreamDecoder decoder;
      std::string out = decoder.decode(std::string_view(text).substr(0, i));
      out += decoder.decode(std::string_view(text).substr(i, j - i));
      out += decoder.decode(std::string_view(text).substr(j));
      out += decoder.finish();
      ASSERT_EQ(out, text) << "split at " << i << "," << j;
    }
  }
  // One byte at a time.
  util::Utf8StreamDecoder decoder;
  std::string out;
  for (char c : text) out += decoder.decode(std::string_view(&c, 1));
  EXPECT_EQ(out + decoder.finish(), text);
}

TEST(Utf8StreamDecoder, InvalidBytesBecomeReplacementOnce) {
  util::Utf8StreamDecoder decoder;
  // E4 BD may still be completed by the next piece, so only "a" comes out. The "b" then proves it
  // broken and yields one U+FFFD, FF yields another, and F0 9F waits until finish() turns it into
  // the third.
  std::string out = decoder.decode("a\xE4\xBD");
  EXPECT_EQ(out, "a");
  out += decoder.decode("b\xff");
  out += decoder.decode("\xF0\x9F");
  out += decoder.finish();
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Base64, RoundTripAndStrictDecode) {
  EXPECT_EQ(util::base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(util::base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(util::base64_decode(""), "");
  // "aGVsbG9=" differs from the good text only in the two low bits of its last digit, which
  // decoding would drop. Accepting it would give "hello" two spellings.
  for (const char* bad : {"aGVsbG9=", "aGVsbG8", "aGV sbG8=", "aGVsbG8==", "a===", "aGVs*G8="}) {
    EXPECT_FALSE(util::base64_decode(bad)) << bad;  // non-canonical, unpadded, or foreign chars
  }
  // Standard base64 would give "+/8=" here; the URL form swaps both symbols and drops the padding.
  EXPECT_EQ(util::base64url_encode_nopad("\xfb\xff"), "-_8");
  EXPECT_EQ(util::hex_encode("\x01\xab"), "01ab");
  EXPECT_EQ(util::hex_decode("01AB"), "\x01\xab");
  EXPECT_FALSE(util::hex_decode("0g"));
}

TEST(Saturating, StopsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(util::sat_add(kMax, int64_t{1}), kMax);
  EXPECT_EQ(util::sat_add(kMin, int64_t{-1}), kMin);
  EXPECT_EQ(util::sat_sub(kMin, int64_t{1}), kMin);
  EXPECT_EQ(util::sat_sub(kMax, int64_t{-1}), kMax);
  EXPECT_EQ(util::sat_add(int64_t{40}, int64_t{2}), 42);
  EXPECT_EQ(util::sat_add(std::numeric_limits<uint64_t>::max(), uint64_t{5}),
            std::numeric_limits<uint64_t>::max());
  // Unsigned subtraction stops at 0 instead of wrapping round.
  EXPECT_EQ(util::sat_sub(uint64_t{3}, uint64_t{5}), 0u);
  // The true product is negative, so it stops at the minimum although the first operand is the
  // maximum.
  EXPECT_EQ(util::sat_mul(kMax, int64_t{-2}), kMin);
}

TEST(Time, Rfc3339WithAndWithoutFraction) {
  EXPECT_EQ(util::rfc3339_from_ms(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(util::rfc3339_from_ms(1765535095123), "2025-12-12T10:24:55.123+00:00");
  // The fraction is printed in groups of three digits, as few as keep the value: none, 3, 6 or 9.
  // Here 1000 ns needs six.
  EXPECT_EQ(util::rfc3339_from_ns(1765535095000001000), "2025-12-12T10:24:55.000001+00:00");
  EXPECT_EQ(util::rfc3339_from_ns(1765535095000000001), "2025-12-12T10:24:55.000000001+00:00");
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms, not second 0 with
  // a negative fraction.
  EXPECT_EQ(util::rfc3339_from_ms(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(util::parse_rfc3339_ms("2025-12-12T10:24:55.123+00:00"), 1765535095123);
  // The offset is subtracted: 12:24:55 at +02:00 is 10:24:55 UTC.
  EXPECT_EQ(util::parse_rfc3339_ms("2025-12-12T12:24:55+02:00"), 1765535095000);
  EXPECT_FALSE(util::parse_rfc3339_ms("2025-12-12"));
  EXPECT_EQ(util::rfc2822_from_ms(1765535095123), "Fri, 12 Dec 2025 10:24:55 +0000");
  EXPECT_EQ(util::utc_date_from_ms(1765535095123), "2025-12-12");
}

TEST(Ids, NanosecondHexBehindPrefix) {
  EXPECT_EQ(util::id_suffix_from_ns(0x1882f0a3b4c5d6e7), "1882f0a3b4c5d6e7");
  // A negative time gives "0", not the hex of its two's complement.
  EXPECT_EQ(util::id_suffix_from_ns(-1), "0");
  std::string id = util::generated_id_suffix();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
