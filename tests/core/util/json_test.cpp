#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace {

TEST(ParseJson, RefusesDeepNestingWithoutCrashing) {
  std::string deep(200 * 1024, '[');
  auto r = util::parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("128"), std::string::npos);

  // Exactly the limit parses; one more is refused. Brackets inside strings do not count.
  std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(util::parse_json(at_limit));
  EXPECT_FALSE(util::parse_json("[" + at_limit + "]"));
  EXPECT_TRUE(util::parse_json("[\"" + std::string(500, '{') + "\\\"\"]"));

  // Strings are stepped over a word at a time: an escaped quote or an escaped backslash at
  // every offset within a word still ends the string exactly where the text says.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    SCOPED_TRACE(offset);
    const std::string run(offset, 'x');
    const std::string brackets(300, '[');
    EXPECT_EQ(util::json_nesting_depth("[\"" + run + "\\\"" + brackets + "\"]"), 1);
    EXPECT_GT(util::json_nesting_depth("[\"" + run + "\\\\\"" + brackets + "\"]"), 128);
    EXPECT_EQ(util::json_nesting_depth("[\"" + run + "\"," + std::string(offset, '{') + "]"),
              1 + static_cast<int>(std::min<std::size_t>(offset, 129)));
  }
}

// The depth is checked while the tree is built: every text gives what nlohmann's own parse
// gives (the same value, in both key orders, or the same error text), and a text nested too
// deep is refused as such wherever its syntax goes wrong, before or after the limit.
TEST(ParseJson, BuildsWhatNlohmannBuildsAndRefusesDepthWhereverTheSyntaxFails) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string limit = std::string(64, '[') + std::string(64, '{') + "\"k\":" + "1" + std::string(64, '}');
  const std::vector<std::string> same = {
      R"({"b":[1,-0,18446744073709551615,-9223372036854775808,1.5e300,-2.25E-3],"a":{"z":null,"y":true}})",
      R"({"k":1,"k":2,"j":[{},[],""],"k":3})",
      "\"\\u00e9\\ud83d\\ude00\\n\"",
      "  [ 1 , 2 ]\n",
      limit + std::string(64, ']'),
      "{\"a\":1,}",
      "[1,2",
      "[01]",
      "{\"a\" 1}",
      "\"\\x\"",
      "[\"\x01\"]",
      "[1] [2]",
      "nul",
  };
  for (const std::string& text : same) {
    SCOPED_TRACE(text);
    auto parsed = util::parse_json(text);
    auto ordered = util::parse_ordered_json(text);
    try {
      const util::Json expected = util::Json::parse(text);
      ASSERT_TRUE(parsed) << parsed.error().message;
      ASSERT_TRUE(ordered) << ordered.error().message;
      EXPECT_EQ(util::dump_json(*parsed), expected.dump());
      EXPECT_EQ(util::dump_json(*ordered), util::OrderedJson::parse(text).dump());
    } catch (const std::exception& e) {
      ASSERT_FALSE(parsed);
      ASSERT_FALSE(ordered);
      EXPECT_EQ(parsed.error().message, e.what());
      EXPECT_EQ(ordered.error().message, e.what());
    }
  }
  for (const std::string& text : {deep, "[1," + deep, "x" + deep, deep + "x", std::string(129, '{'),
                                  std::string(200, '[') + "1,]", "[" + limit + "]"}) {
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = util::parse_json(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "JSON nesting deeper than 128 levels");
    EXPECT_FALSE(util::parse_ordered_json(text));
  }
}

TEST(ParseJson, ReportsSyntaxErrorsAndTrailingText) {
  EXPECT_FALSE(util::parse_json("{\"a\":1} x"));
  EXPECT_FALSE(util::parse_json(""));
  auto ok = util::parse_json("  {\"b\":2,\"a\":1}  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(util::dump_json(*ok), "{\"a\":1,\"b\":2}");
  auto ordered = util::parse_ordered_json("{\"b\":2,\"a\":1}");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(util::dump_json(*ordered), "{\"b\":2,\"a\":1}");
}

// A leading U+FEFF makes the text something other than one JSON document, in both readers;
// inside a string, or after white space, it is read as any other character or refused as junk.
TEST(ParseJson, RefusesALeadingByteOrderMark) {
  for (const char* text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF", " \xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(util::parse_json(text));
    EXPECT_FALSE(util::parse_ordered_json(text));
  }
  auto inside = util::parse_json("[\"\xEF\xBB\xBFx\"]");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->at(0), "\xEF\xBB\xBFx");
}

TEST(DumpJson, InvalidUtf8IsReplacedNotThrown) {
  util::Json j = {{"t", std::string("ok\xff\xfe end")}};
  EXPECT_EQ(util::dump_json(j), "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_EQ(util::dump_json_pretty(util::Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

// dump_json writes compact text itself; it must be byte for byte what nlohmann writes, for
// every kind of value and every byte a string can hold (escapes, control characters, valid
// and invalid UTF-8 at any place, truncated sequences, surrogates, overlong forms).
TEST(DumpJson, CompactTextIsExactlyNlohmanns) {
  auto expected = [](const util::Json& v) {
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  };
  std::vector<std::string> strings = {"", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", "\x7f",
                                      "caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
                                      "\xc3", "\xc3(", "\xe4\xb8", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
                                      "\xf0\x8f\xbf\xbf", "\xe0\x9f\xbf", "mid \xff text", "\xef\xbb\xbf bom"};
  for (int c = 0; c < 0x20; ++c) strings.push_back(std::string("a") + static_cast<char>(c) + "b");
  // Random bytes, mostly text-like, some high bytes.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0xFF; };
  // Plain runs are copied a word at a time: every byte that needs a look, at every offset of
  // a word, in runs longer than one word.
  for (const std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xe4\xb8"}) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      strings.push_back(std::string(offset, 'a') + special + std::string(23 - offset % 8, 'b'));
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int length = static_cast<int>(next() % 40);
    for (int j = 0; j < length; ++j) {
      unsigned b = next();
      text += static_cast<char>(b < 200 ? 0x20 + b % 0x60 : b);
    }
    strings.push_back(text);
  }
  for (const auto& text : strings) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(util::dump_json(util::Json(text)), expected(util::Json(text)));
    util::Json keyed = util::Json::object();
    keyed[text] = text;
    keyed["z"] = util::Json::array({text, 1});
    EXPECT_EQ(util::dump_json(keyed), expected(keyed));
  }
  const util::Json values = util::Json::array(
      {nullptr, true, false, 0, -1, 42, std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0.5, -0.0, 1e300, 3.0,
       0.1, std::numeric_limits<double>::quiet_NaN(), util::Json::object(), util::Json::array(),
       util::Json::binary({1, 2, 3}),
       util::Json::parse(R"({"b":[1,{"c":null}],"a":{"x":"y","":[[]]},"n":-7.25e-5})")});
  EXPECT_EQ(util::dump_json(values), expected(values));
}

TEST(Accessors, NeverThrowOnMistypedMembers) {
  auto j = *util::parse_json(
      R"({"s":"x","i":-5,"u":18446744073709551615,"b":true,"f":1.5,"o":{},"a":[],"n":null})");
  EXPECT_EQ(util::get_string(j, "s"), "x");
  EXPECT_FALSE(util::get_string(j, "i"));
  EXPECT_EQ(util::get_i64(j, "i"), -5);
  EXPECT_FALSE(util::get_i64(j, "u"));  // does not fit a signed count
  EXPECT_EQ(util::get_u64(j, "u"), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(util::get_u64(j, "i"));
  EXPECT_FALSE(util::get_i64(j, "f"));
  EXPECT_EQ(util::get_bool(j, "b"), true);
  EXPECT_NE(util::get_object(j, "o"), nullptr);
  EXPECT_EQ(util::get_object(j, "a"), nullptr);
  EXPECT_NE(util::get_array(j, "a"), nullptr);
  EXPECT_TRUE(util::has_member(j, "n"));
  EXPECT_FALSE(util::has_member(j, "missing"));
  EXPECT_FALSE(util::get_string(util::Json::array(), "s"));
  EXPECT_EQ(util::member(util::Json("text"), "s"), nullptr);
}

}  // namespace
