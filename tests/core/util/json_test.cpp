#include <gtest/gtest.h>

#include <limits>

#include "util/json.h"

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
  EXPECT_EQ(util::get_f64(j, "f"), 1.5);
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
