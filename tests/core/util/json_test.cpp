#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/json_cost.h"
#include "support/json_text.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The bytes the heap holds for this process: the allocator's blocks in use, or under
// AddressSanitizer the bytes asked for (its blocks are laid out differently).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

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

// The value's text with the kind of every value in it: nlohmann keeps an integer written
// without a sign unsigned and one written with a minus signed, which the text alone hides
// for zero ("-0" and "0" both dump as 0).
template <typename J>
std::string kinds(const J& value) {
  std::string out;
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      out += '{';
      for (const auto& [key, member] : value.items()) out += key + ":" + kinds(member) + ",";
      return out + '}';
    case nlohmann::json::value_t::array:
      out += '[';
      for (const auto& item : value) out += kinds(item) + ",";
      return out + ']';
    case nlohmann::json::value_t::number_unsigned:
      return "u" + value.dump();
    case nlohmann::json::value_t::number_integer:
      return "i" + value.dump();
    case nlohmann::json::value_t::number_float:
      return "f" + value.dump();
    default:
      return value.dump();
  }
}

// The depth is checked while the tree is built: every text gives what nlohmann's own parse
// gives (the same values of the same kinds, in both key orders, or the same error text), and a
// text nested too deep is refused as such wherever its syntax goes wrong, before or after the
// limit. The texts reach the parse that reads them fast and the one nlohmann does alone: signed
// and unsigned zeros, numbers past 64 bits or a double's range, surrogates and bytes that are
// not UTF-8, whitespace JSON does not allow, scalars alone, and texts small and large.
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
      "0",
      "-0",
      " -0 ",
      "[0,-0,-0.0,-0e0,1e-0,0.0]",
      R"({"a":-0,"b":0})",
      R"(["-0",0,"2024-01-05"])",
      R"({"n":0,"when":"2024-01-05","m":-1})",
      "100000000000000000000",
      "-9223372036854775809",
      "[1e400]",
      "-1e400",
      "[1e-400,4.9e-324,1.7976931348623157e308]",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "[\"\xff\"]",
      "\"\\u0000\\/\x7f\"",
      "\f1",
      "[1,\v2]",
      " \t\r\n1",
      "",
      "   ",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "-01",
      "[1.0E+2,1E-2,-0.5]",
      "true",
      "null",
      "tru",
      R"({"k":{"a":1},"k":[2]})",
      R"({"a":1}})",
      "[" + std::string(1000, ' ') + "\"" + std::string(2000, 'x') + "\"]",
      "[\"" + std::string(70 * 1024, 'x') + "\",-0,0]",
      "{\"a\":\"" + std::string(70 * 1024, 'x') + "\",\"a\":1}",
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
      EXPECT_EQ(kinds(*parsed), kinds(expected));
      EXPECT_EQ(kinds(*ordered), kinds(util::OrderedJson::parse(text)));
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

// Shapes of real requests and replies at their densest: an agent's tool calls and results,
// token log-probabilities, embeddings, long text.
const std::string kToolTurn =
    R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"get_weather",)"
    R"("input":{"location":"San Francisco, CA"}}]},{"role":"user","content":[{"type":"tool_result",)"
    R"("tool_use_id":"toolu_01A09q90qw90lq917835lq9","content":"ok"}]})";
const std::string kChatToolTurn =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_abc123","type":"function","function":)"
    R"({"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_abc123","content":"ok"})";
const std::string kLogprob =
    R"({"token":"x","logprob":-0.0012,"bytes":[120],"top_logprobs":[{"token":"x","logprob":-0.0012,"bytes":[120]},)"
    R"({"token":" y","logprob":-7.25,"bytes":[32,121]}]})";

// A text of many tiny values costs nlohmann's tree 16 to 32 times its length: such a text,
// once past what the floor covers, is refused before anything is built, wherever it is
// nested and whatever follows it; real bodies cost at most about 10 times theirs and pass
// at any size, as does a text of tiny values spaced out to the budget's rate.
TEST(ParseJson, RefusesTextsWhoseTreeWouldCostFarMoreThanTheirLength) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string nest = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"empty objects", testkit::repeated("[", "{}", "]", 4 * kMiB)},
      {"empty arrays", testkit::repeated("[", "[]", "]", 4 * kMiB)},
      {"small numbers", testkit::repeated("[", "0", "]", 4 * kMiB)},
      {"empty strings", testkit::repeated("[", "\"\"", "]", 4 * kMiB)},
      {"one-member objects", testkit::repeated("[", R"({"":0})", "]", 4 * kMiB)},
      {"nesting within the depth limit", testkit::repeated("[", nest, "]", 4 * kMiB)},
      {"objects holding an empty object", testkit::repeated("[", R"({"":{}})", "]", 4 * kMiB)},
      {"inside a real request", R"({"model":"m","messages":)" + testkit::repeated("[", "[]", "]", 4 * kMiB) + "}"},
      {"broken after the values", testkit::repeated("[", "{}", "", 4 * kMiB) + "x"},
      {"empty objects spaced out to a little over the rate", testkit::repeated("[", "{}    ", "]", 6 * kMiB)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = util::parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, util::kJsonTooManyValues);
    EXPECT_TRUE(util::is_json_too_costly(parsed.error()));
    EXPECT_TRUE(util::is_json_too_costly(util::parse_ordered_json(c.text).error()));
  }
  const Case accepted[] = {
      {"tool conversation", testkit::repeated(R"({"model":"m","messages":[)", kToolTurn, "]}", kMiB)},
      {"Chat tool conversation", testkit::repeated(R"({"model":"m","messages":[)", kChatToolTurn, "]}", kMiB)},
      {"log-probabilities", testkit::repeated(R"({"logprobs":{"content":[)", kLogprob, "]}}", kMiB)},
      {"embedding", testkit::repeated("[", "-0.012345678", "]", kMiB)},
      {"long text", testkit::repeated(R"({"messages":[)", R"({"role":"user","content":")" + std::string(4000, 'x') + "\"}",
                             "]}", kMiB)},
      {"empty objects spaced out to the rate", testkit::repeated("[", "{}     ", "]", 6 * kMiB)},
      {"empty objects within the floor", testkit::repeated("[", "{}", "]", 256 * 1024)},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto parsed = util::parse_json(c.text);
    EXPECT_TRUE(parsed) << parsed.error().message;
  }
}

// The bound holds only if the estimate is never below what the tree takes: the heap a parse
// holds, for each shape above, is at most what json_tree_bytes charges for its text.
TEST(JsonTreeBytes, IsNeverBelowWhatTheTreeTakes) {
  const std::string shapes[] = {
      testkit::repeated("[", "{}", "]", 200000),
      testkit::repeated("[", "[]", "]", 200000),
      testkit::repeated("[", "0", "]", 200000),
      testkit::repeated("[", "\"\"", "]", 200000),
      testkit::repeated("[", R"({"":0})", "]", 200000),
      testkit::repeated("[", std::string(100, '[') + std::string(100, ']'), "]", 200000),
      testkit::repeated("[", R"({"a long key of many bytes":"a long value of many bytes"})", "]", 200000),
      testkit::repeated(R"({"messages":[)", kToolTurn, "]}", 200000),
      testkit::repeated(R"({"messages":[)", kChatToolTurn, "]}", 200000),
      testkit::repeated(R"({"content":[)", kLogprob, "]}", 200000),
      testkit::repeated("[", "-0.012345678", "]", 200000),
  };
  for (const auto& text : shapes) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::size_t before = heap_in_use();
    auto parsed = util::parse_json(text);
    const std::size_t after = heap_in_use();
    ASSERT_TRUE(parsed);
    EXPECT_LE(after - before, util::json_tree_bytes(text, SIZE_MAX));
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
