// Header list lookups and the clean-value rule.
#include <gtest/gtest.h>

#include "core/util/headers.h"

namespace {

// A nullptr marks a value that must be rejected. Blanks are trimmed at the ends only, so the inner
// tab of "a\tb" stays, and a value with nothing left counts as absent.
TEST(HeaderValue, CleanValueTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"  abc\t", "abc"}, {"", nullptr},       {" \t ", nullptr}, {"caf\xC3\xA9", nullptr},
      {"a\x01", nullptr}, {"a\tb", "a\tb"},    {"x y", "x y"},    {"\x7F", nullptr},
  };
  for (const auto& [raw, expected] : cases) {
    auto got = util::clean_header_value(raw);
    if (expected == nullptr) {
      EXPECT_FALSE(got) << raw;
    } else {
      // The fallback text makes a missing value fail the comparison without dereferencing it.
      EXPECT_EQ(got.value_or("<none>"), expected) << raw;
    }
  }
}

TEST(HeaderMap, FirstValueCountsAndNamesIgnoreCase) {
  util::HeaderMap headers{{"X-Session-Id", " one "}, {"x-session-id", "two"}, {"Empty", " "}};
  EXPECT_EQ(util::header_value(headers, "X-SESSION-ID").value_or(""), "one");
  // Unlike header_value, last takes the final match among repeated names.
  EXPECT_EQ(*headers.last("x-session-id"), "two");
  EXPECT_FALSE(util::header_value(headers, "empty"));
  EXPECT_FALSE(util::header_value(headers, "missing"));
  // Both spellings are replaced by one entry, so three entries become two. The new one goes to the
  // end with its name in lower case.
  headers.set("X-Session-Id", "three");
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.entries().back(), (util::HeaderMap::Entry{"x-session-id", "three"}));
  EXPECT_TRUE(headers.erase("EMPTY"));
  EXPECT_FALSE(headers.erase("empty"));
}

TEST(HeaderMap, TokenAndSendableValueChecks) {
  EXPECT_TRUE(util::is_header_token("x-api-key"));
  EXPECT_TRUE(util::is_header_token("A!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(util::is_header_token(""));
  EXPECT_FALSE(util::is_header_token("bad name"));
  EXPECT_FALSE(util::is_header_token("x:y"));
  // Every byte alone, bytes above 127 included: only letters, digits and the token marks pass.
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool expected = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= 'A' && byte <= 'Z') || marks.find(c) != std::string_view::npos;
    EXPECT_EQ(util::is_header_token(std::string_view(&c, 1)), expected) << byte;
    // The byte is also tried between valid letters, which catches a check that looks only at the
    // ends.
    EXPECT_EQ(util::is_header_token("x" + std::string(1, c) + "y"), expected) << byte;
  }
  // Bytes above 127 may be sent, although clean_header_value rejects them.
  EXPECT_TRUE(util::is_sendable_header_value("v\t\xC3\xA9"));
  EXPECT_FALSE(util::is_sendable_header_value("a\nb"));
  EXPECT_FALSE(util::is_sendable_header_value("a\x7F"));
}

}  // namespace
