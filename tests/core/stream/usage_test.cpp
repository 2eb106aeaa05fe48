// Token usage read from every provider shape, written back per dialect, and stop-reason maps.
#include <gtest/gtest.h>

#include <limits>

#include "core/stream/quick_events.h"
#include "core/stream/usage.h"

namespace {

using stream::UsageState;

// input, output, cache read (= cached), cache creation, uncached
struct Expected {
  int64_t input, output, cache_read, cache_creation, uncached;
};

// The cached count is checked twice against one number, because cache_read_tokens and
// cached_tokens must always agree. EXPECT is used throughout, so one bad case reports every field
// that differs, not just the first.
void expect_state(const UsageState& s, const Expected& e) {
  EXPECT_EQ(s.input_tokens, e.input);
  EXPECT_EQ(s.output_tokens, e.output);
  EXPECT_EQ(s.cache_read_tokens, e.cache_read);
  EXPECT_EQ(s.cached_tokens, e.cache_read);
  EXPECT_EQ(s.cache_creation_tokens, e.cache_creation);
  EXPECT_EQ(s.uncached_input_tokens, e.uncached);
}

// Each usage read from its parsed value and, where the quick scan reads it (`quick`), from the
// scan's fields: both give the expected counts.
TEST(NormalizeUsage, Shapes) {
  // These are the ends of the signed range, where arithmetic has to stop. With input kMax and 5
  // cached tokens, the total stays kMax, and uncached is taken from that total, giving kMax - 5.
  // With input kMin, subtracting 5 stays at kMin.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* usage;
    Expected expected;
    // False means read_usage_fields must return nothing for this text, so only the parsed value
    // yields the counts. A row that starts or stops being read by the scan fails, even if its
    // numbers are right.
    bool quick;
  };
  // Uncached is input minus cache read minus cache creation. In the Anthropic row the input
  // becomes 10 + 5 + 3 = 18 and uncached is 18 - 5 - 3 = 10. Adding an OpenAI name leaves the
  // input at 10, so uncached is 10 - 5 - 3 = 2. Nothing is clamped at zero: 10 input tokens with
  // 30 cached give -20, and an input of -3 stays -3.
  const Case cases[] = {
      // chat shape
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})",
       {100, 20, 30, 0, 70}, true},
      // Anthropic shape counts input without the cache
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7})",
       {18, 7, 5, 3, 10}, true},
      // ... unless an OpenAI name is present too; cache_read_input_tokens still wins
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7,"cached_tokens":9})",
       {10, 7, 5, 3, 2}, true},
      // Responses shape
      {R"({"input_tokens":50,"input_tokens_details":{"cached_tokens":40},"output_tokens":1})",
       {50, 1, 40, 0, 10}, true},
      // details without cached_tokens fall through to the next candidate
      {R"({"input_tokens":50,"prompt_tokens_details":{},"input_tokens_details":{"cached_tokens":4}})",
       {50, 0, 4, 0, 46}, true},
      // ... and so do details that are not an object, which still name an OpenAI shape
      {R"({"input_tokens":50,"prompt_tokens_details":null,"input_tokens_details":{"cached_tokens":4}})",
       {50, 0, 4, 0, 46}, true},
      // the first present key decides even when its value does not count
      {R"({"input_tokens":null,"prompt_tokens":50})", {0, 0, 0, 0, 0}, true},
      {R"({"output_tokens":1.5,"completion_tokens":3})", {0, 0, 0, 0, 0}, true},
      {R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":1.5},"input_tokens_details":{"cached_tokens":4}})",
       {9, 0, 0, 0, 9}, true},
      {R"({"input_tokens":7,"output_tokens":[2],"cache_read_input_tokens":true,"cache_creation_input_tokens":3})",
       {10, 0, 0, 3, 7}, true},
      {R"({"output_tokens":1e2})", {0, 0, 0, 0, 0}, true},
      {R"({"input_tokens":"7"})", {0, 0, 0, 0, 0}, true},
      {R"({"input_tokens":-3})", {-3, 0, 0, 0, -3}, true},
      {R"({"prompt_tokens":10,"cached_tokens":30})", {10, 0, 30, 0, -20}, true},
      // each count under each of its names, the earlier name first
      {R"({"prompt_tokens":10,"cached_tokens":5,"cache_read_tokens":3})", {10, 0, 3, 0, 7}, true},
      {R"({"input_tokens":10,"cache_creation_tokens":2})", {10, 0, 0, 2, 8}, true},
      {R"({"input_tokens":10,"cache_creation_tokens":2,"cache_creation_input_tokens":1})", {10, 0, 0, 1, 9}, true},
      // members not read are passed over, whatever they hold
      {R"({"prompt_tokens":-0,"completion_tokens":4,"total_tokens":4,"completion_tokens_details":{"reasoning_tokens":1,"x":[{"y":null}]}})",
       {0, 4, 0, 0, 0}, true},
      {"{}", {0, 0, 0, 0, 0}, true},
      // a member named twice counts its last value
      {R"({"input_tokens":1,"input_tokens":2})", {2, 0, 0, 0, 2}, false},
      {R"({"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{}})", {5, 0, 0, 0, 5},
       false},
      {R"({"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":1,"cached_tokens":3}})", {5, 0, 3, 0, 2}, false},
      {R"({"input_tok\u0065ns":4})", {4, 0, 0, 0, 4}, true},
      // an unsigned count beyond the signed range does not count
      {R"({"input_tokens":9223372036854775808,"output_tokens":9223372036854775807})",
       {0, kMax, 0, 0, 0}, true},
      // sums and differences saturate instead of wrapping
      {R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":5})",
       {kMax, 0, 5, 0, kMax - 5}, true},
      {R"({"input_tokens":-9223372036854775808,"cached_tokens":5})", {kMin, 0, 5, 0, kMin}, true},
      // a count beyond 64 bits is a floating-point number to the parser: left to it
      {R"({"input_tokens":18446744073709551616,"output_tokens":2})", {0, 2, 0, 0, 0}, false},
      {"null", {0, 0, 0, 0, 0}, false},
      {"[1,2]", {0, 0, 0, 0, 0}, false},
      {"42", {0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // A failure inside expect_state is reported at the helper's own line, so the trace is what
    // tells which row it came from.
    SCOPED_TRACE(c.usage);
    expect_state(stream::normalize_usage(util::Json::parse(c.usage)), c.expected);
    const auto fields = stream::read_usage_fields(c.usage);
    EXPECT_EQ(fields.has_value(), c.quick);
    // Fields are dereferenced only when present, since rows marked false normally have none. If
    // such a row does return fields, the check above fails and the counts are still compared.
    if (fields) expect_state(stream::normalize_usage(*fields), c.expected);
  }
}

// Updates are merged into one running state, so the order of the calls matters: the first fills
// the input side, and later ones may change only what they carry.
TEST(UsageState, UpdateFromAnthropicKeepsCountsNotMentioned) {
  UsageState state;
  auto start = util::Json::parse(
      R"({"input_tokens":25,"cache_read_input_tokens":100,"cache_creation_input_tokens":4})");
  // The stored input includes the cache: 25 + 100 + 4 = 129, with 25 kept as uncached.
  state.update_from_anthropic(&start);
  expect_state(state, {129, 0, 100, 4, 25});
  // A value that is not a number leaves the earlier count alone here, whereas normalize_usage
  // turns it into 0. The input also stays at 129: adding the stored cache counts again would give
  // 233.
  auto delta = util::Json::parse(R"({"output_tokens":15,"input_tokens":"bad"})");
  state.update_from_anthropic(&delta);
  expect_state(state, {129, 15, 100, 4, 25});
  // A null pointer is accepted and changes nothing, so a caller may pass on an absent usage
  // object.
  state.update_from_anthropic(nullptr);
  expect_state(state, {129, 15, 100, 4, 25});
}

TEST(UsageState, WrittenShapes) {
  UsageState plain = stream::normalize_usage(util::Json::parse(R"({"input_tokens":3,"output_tokens":4})"));
  // Cache counts of zero are left out of the Anthropic form. The comparison is on the dumped text,
  // so key names, order and absence all count.
  EXPECT_EQ(util::dump_json(plain.anthropic_usage_value()), R"({"input_tokens":3,"output_tokens":4})");

  UsageState cached = stream::normalize_usage(util::Json::parse(
      R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7})"));
  // The input written is the uncached 10, not the stored 18. A reader of this shape adds the 5 and
  // 3 itself, so writing 18 would count the cache twice.
  EXPECT_EQ(util::dump_json(cached.anthropic_usage_value()),
            R"({"cache_creation_input_tokens":3,"cache_read_input_tokens":5,"input_tokens":10,"output_tokens":7})");
  // Here the input is the full 18, so the total is 18 + 7 = 25. Both naming styles are written
  // with equal values, and the 3 cache creation tokens appear only as part of the 18.
  EXPECT_EQ(util::dump_json(cached.openai_usage_value()),
            R"({"cached_tokens":5,"completion_tokens":7,"input_tokens":18,"output_tokens":7,"prompt_tokens":18,"total_tokens":25})");
  // The streamed chat form carries the same numbers but only under the chat names.
  EXPECT_EQ(util::dump_json(cached.chat_stream_usage_value()),
            R"({"cached_tokens":5,"completion_tokens":7,"prompt_tokens":18,"total_tokens":25})");

  UsageState huge;
  // Fields are set directly, leaving the others at their defaults. The total would be one past the
  // largest value, so it has to saturate, not wrap to a negative number.
  huge.input_tokens = std::numeric_limits<int64_t>::max();
  huge.output_tokens = 1;
  EXPECT_EQ(huge.openai_usage_value()["total_tokens"], std::numeric_limits<int64_t>::max());
}

TEST(UsageStatsFromPayload, FindsTheUsageObject) {
  struct Case {
    const char* body;
    // Order is input, output, two slots that both hold the cached count, then cache creation; the
    // row with 40 cached tokens shows the pair.
    stream::UsageStats expected;
  };
  // Usage is found at the top level, under response or under message, and otherwise the body
  // itself is read as usage. The last row shows that a present usage key ends the search even when
  // null: the 5 under response is not picked up.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":9,"completion_tokens":2}})", {9, 2, 0, 0, 0}},
      {R"({"response":{"usage":{"input_tokens":50,"output_tokens":5,"input_tokens_details":{"cached_tokens":40}}}})",
       {50, 5, 40, 40, 0}},
      {R"({"message":{"usage":{"input_tokens":1,"cache_creation_input_tokens":2,"output_tokens":3}}})",
       {3, 3, 0, 0, 2}},
      {R"({"input_tokens":4,"output_tokens":1})", {4, 1, 0, 0, 0}},
      {R"({"id":"x","content":[]})", {0, 0, 0, 0, 0}},
      {R"({"usage":null,"response":{"usage":{"input_tokens":5}}})", {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream::usage_stats_from_payload(util::Json::parse(c.body)), c.expected) << c.body;
  }
}

TEST(StopReasons, Maps) {
  using stream::map_openai_finish_reason_to_anthropic;
  // A missing reason counts as a normal end of turn.
  EXPECT_EQ(map_openai_finish_reason_to_anthropic(std::nullopt), "end_turn");
  // Matching is by exact case: "Length" does not match "length" and gets the default end_turn, as
  // the empty string does.
  const std::pair<const char*, const char*> chat[] = {
      {"tool_calls", "tool_use"},         {"length", "max_tokens"},
      {"max_tokens", "max_tokens"},       {"max_output_tokens", "max_tokens"},
      {"context_length_exceeded", "max_tokens"}, {"context_window_exceeded", "max_tokens"},
      {"model_context_window_exceeded", "max_tokens"}, {"content_filter", "refusal"},
      {"stop", "end_turn"},               {"STOP", "end_turn"},
      {"Length", "end_turn"},             {"", "end_turn"},
  };
  for (auto [in, out] : chat) EXPECT_EQ(map_openai_finish_reason_to_anthropic(in), out) << in;

  using stream::map_openai_responses_stop_reason_to_anthropic;
  // Unlike the chat map, this one can answer with no value: content_filter and refusal give
  // nullopt, not a default, so callers must handle an empty result.
  const std::pair<const char*, std::optional<std::string_view>> responses[] = {
      {"stop", "end_turn"},       {"end_turn", "end_turn"},     {"tool_use", "tool_use"},
      {"tool_calls", "tool_use"}, {"stop_sequence", "stop_sequence"},
      {"max_output_tokens", "max_tokens"}, {"length", "max_tokens"},
      {"content_filter", std::nullopt},   {"refusal", std::nullopt},
  };
  for (auto [in, out] : responses) {
    EXPECT_EQ(map_openai_responses_stop_reason_to_anthropic(in), out) << in;
  }

  // The way back loses detail. A stop_sequence and a refusal both become "stop", so a chat
  // content_filter mapped to refusal does not come back as content_filter.
  EXPECT_EQ(stream::map_anthropic_stop_reason_to_chat("max_tokens"), "length");
  EXPECT_EQ(stream::map_anthropic_stop_reason_to_chat("tool_use"), "tool_calls");
  EXPECT_EQ(stream::map_anthropic_stop_reason_to_chat("stop_sequence"), "stop");
  EXPECT_EQ(stream::map_anthropic_stop_reason_to_chat("refusal"), "stop");
}

}  // namespace
