// The stream observer: first output, end events and usage, in each upstream dialect.
#include <gtest/gtest.h>

#include "core/stream/observer.h"
#include "stream_fixture.h"

namespace {

using stream::SseStreamObserver;
using Flags = SseStreamObserver::Flags;

using stream_test::data;

// Flags is a pair: first is "this push brought the first output", second is "this push held an end
// event". The role-only chunk raises neither, so a role alone does not count as output.
TEST(SseStreamObserver, ChatFirstOutputAndEnd) {
  SseStreamObserver observer(ApiProtocol::OpenAiChat);
  EXPECT_EQ(observer.push(data(R"({"choices":[{"delta":{"role":"assistant"}}]})")), Flags(false, false));
  // An empty content text is output already.
  EXPECT_EQ(observer.push(data(R"({"choices":[{"delta":{"role":"assistant","content":""},"finish_reason":null}]})")),
            Flags(true, false));
  // The first output is remembered: later text is not reported again.
  EXPECT_EQ(observer.push(data(R"({"choices":[{"delta":{"content":"hi"}}]})")), Flags(false, false));
  // The end flag is not latched the way the first-output flag is. The finish reason raises it here
  // and the [DONE] line raises it again, so a caller must accept more than one end report per
  // stream.
  EXPECT_EQ(observer.push(data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")), Flags(false, true));
  EXPECT_EQ(observer.push("data: [DONE]\n\n"), Flags(false, true));
  EXPECT_TRUE(observer.terminal_event_seen());
  // Both events were closed by a blank line, so nothing is buffered and finish has no end to
  // report. The remembered state is read through terminal_event_seen instead.
  EXPECT_EQ(observer.finish(), Flags(false, false));
}

// A Chat usage member overwrites the whole stored usage rather than merging into it, so the
// outcome depends on which chunk carried a usage last. The two observers send the counts late and
// early to show both outcomes.
TEST(SseStreamObserver, ChatUsageIsReplacedWhole) {
  SseStreamObserver late(ApiProtocol::OpenAiChat);
  (void)late.push(data(R"({"choices":[{"delta":{"content":"a"}}],"usage":null})"));
  (void)late.push(data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})"));
  (void)late.push(data(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})"));
  // Input stays 12 because the Chat prompt count already includes the 2 cached tokens; they are
  // shown beside it, not added to it.
  EXPECT_EQ(late.usage_stats(), (stream::UsageStats{12, 3, 2, 2, 0}));

  // Here the counts come first and an explicit null follows. The null replaces them too, so the 12
  // prompt tokens are gone and the stats equal a default value.
  SseStreamObserver early(ApiProtocol::OpenAiChat);
  (void)early.push(data(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":12}})"));
  (void)early.push(data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})"));
  EXPECT_EQ(early.usage_stats(), stream::UsageStats{});

  // Without a top-level member, usage inside the first choice's delta is read.
  SseStreamObserver in_delta(ApiProtocol::OpenAiChat);
  (void)in_delta.push(data(R"({"choices":[{"delta":{"usage":{"prompt_tokens":4,"completion_tokens":1}}}]})"));
  EXPECT_EQ(in_delta.usage().input_tokens, 4);
}

// Anthropic usage is merged field by field, unlike Chat's: a later event changes just the counts
// it names. The pushes below follow one observer through the stream, so each expected usage builds
// on the earlier events.
TEST(SseStreamObserver, AnthropicOutputAndUsage) {
  SseStreamObserver observer(ApiProtocol::Anthropic);
  EXPECT_EQ(observer.push("event: message_start\n" +
                          data(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})")),
            Flags(false, false));
  // Opening a text block is not output; its first delta is.
  EXPECT_EQ(observer.push(data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")),
            Flags(false, false));
  EXPECT_EQ(observer.push(data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})")),
            Flags(true, false));
  // A stop reason is not the end in this dialect, whereas a Chat finish reason is. The end flag
  // waits for message_stop.
  EXPECT_EQ(observer.push(data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})")),
            Flags(false, false));
  // message_start's input stays; message_delta replaced only the output it carries.
  EXPECT_EQ(observer.usage_stats(), (stream::UsageStats{25, 15, 0, 0, 0}));
  EXPECT_EQ(observer.push(data(R"({"type":"message_delta","delta":{},"usage":{"input_tokens":40,"cache_read_input_tokens":300,"cache_creation_input_tokens":20}})")),
            Flags(false, false));
  // Anthropic counts cached tokens apart from input_tokens, so the stats add them up: 40 + 300
  // read + 20 written = 360. Input 25 was replaced by 40, and output stays 15 because this delta
  // does not name it.
  EXPECT_EQ(observer.usage_stats(), (stream::UsageStats{360, 15, 300, 300, 20}));
  EXPECT_EQ(observer.push(data(R"({"type":"message_stop"})")), Flags(false, true));
}

// A tool or thinking block counts as output from its start event, before any delta. A text block
// start does not, as the previous test shows.
TEST(SseStreamObserver, AnthropicToolOrThinkingStartIsOutput) {
  for (const char* type : {"tool_use", "thinking"}) {
    SseStreamObserver observer(ApiProtocol::Anthropic);
    std::string event = std::string(R"({"type":"content_block_start","index":0,"content_block":{"type":")") + type + "\"}}";
    EXPECT_EQ(observer.push(data(event.c_str())), Flags(true, false)) << type;
  }
}

// The item type decides whether an added item is output: a function call is, a message is not
// until its text arrives. response.failed raises no end flag because it is handled as an error,
// while response.incomplete is a regular end.
TEST(SseStreamObserver, ResponsesEndEvents) {
  struct Case {
    const char* event;
    Flags flags;
  };
  const Case cases[] = {
      {R"({"type":"response.output_text.delta","delta":"x"})", {true, false}},
      {R"({"type":"response.output_item.added","item":{"type":"function_call"}})", {true, false}},
      {R"({"type":"response.output_item.added","item":{"type":"message"}})", {false, false}},
      {R"({"type":"response.completed","response":{"usage":{"input_tokens":5}}})", {false, true}},
      {R"({"type":"response.done"})", {false, true}},
      {R"({"type":"response.failed"})", {false, false}},
      {R"({"type":"response.incomplete"})", {false, true}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh observer, since first output is reported once per observer and would
    // hide the flag in later cases.
    SseStreamObserver observer(ApiProtocol::OpenAiResponses);
    EXPECT_EQ(observer.push(data(c.event)), c.flags) << c.event;
  }
  SseStreamObserver observer(ApiProtocol::OpenAiResponses);
  (void)observer.push(data(R"({"type":"response.completed","response":{"usage":{"input_tokens":50,"output_tokens":2,"input_tokens_details":{"cached_tokens":40}}}})"));
  // The 40 cached tokens are already part of the 50 input tokens here, so the sum used for
  // Anthropic must not be applied: the input is 50, not 90.
  EXPECT_EQ(observer.usage_stats(), (stream::UsageStats{50, 2, 40, 40, 0}));
}

// A provider that cuts its stream right after message_start still reported the prompt's
// tokens; cache counts given there stay until a later usage names them again.
TEST(SseStreamObserver, AnthropicMessageStartUsageSurvivesACut) {
  SseStreamObserver observer(ApiProtocol::Anthropic);
  (void)observer.push(data(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"cache_read_input_tokens":300,"cache_creation_input_tokens":20,"output_tokens":1}}})"));
  (void)observer.push("data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_");
  // The buffered rest is a data line cut in the middle of its JSON. It yields neither output nor
  // an end, and it leaves the usage already read untouched.
  EXPECT_EQ(observer.finish(), Flags(false, false));
  // 25 + 300 + 20 = 345 input tokens, with the output count of 1 from message_start.
  EXPECT_EQ(observer.usage_stats(), (stream::UsageStats{345, 1, 300, 300, 20}));
  EXPECT_FALSE(observer.terminal_event_seen());

  SseStreamObserver merged(ApiProtocol::Anthropic);
  (void)merged.push(data(R"({"type":"message_start","message":{"usage":{"input_tokens":25,"cache_read_input_tokens":300,"output_tokens":1}}})"));
  (void)merged.push(data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"));
  // The delta names just the output, which goes from 1 to 9. The cache read count survives, so the
  // input is still 25 + 300 = 325.
  EXPECT_EQ(merged.usage_stats(), (stream::UsageStats{325, 9, 300, 300, 0}));
}

// Error events of each dialect: the error is read, the usage so far kept, nothing after it
// observed, and where the event ends in the pushed text reported. Lookalikes are no errors.
TEST(SseStreamObserver, ErrorEventsEndTheStream) {
  struct Case {
    ApiProtocol protocol;
    const char* before;  // an event with usage
    const char* event;
    const char* message;  // none: not an error
    const char* type;
  };
  // An error without a type of its own gets "api_error", and one without a message gets a fixed
  // text. The Responses cases expect "api_error" even when the event carries a code such as
  // rate_limit_exceeded.
  const Case cases[] = {
      {ApiProtocol::Anthropic, R"({"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}})",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded",
       "overloaded_error"},
      {ApiProtocol::Anthropic, R"({"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}})",
       R"({"type":"error"})", "upstream reported an error in the stream", "api_error"},
      {ApiProtocol::OpenAiChat, R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":7,"completion_tokens":1}})",
       R"({"error":{"message":"boom","type":"server_error","code":"internal"}})", "boom", "server_error"},
      {ApiProtocol::OpenAiChat, R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":7,"completion_tokens":1}})",
       R"({"error":"plain text"})", "plain text", "api_error"},
      {ApiProtocol::OpenAiChat, R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":7,"completion_tokens":1}})",
       R"({"choices":[{"delta":{"content":"b"}}],"error":null})", nullptr, nullptr},
      {ApiProtocol::OpenAiResponses, R"({"type":"response.created","response":{"usage":{"input_tokens":7,"output_tokens":1}}})",
       R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"failed hard"}}})",
       "failed hard", "api_error"},
      {ApiProtocol::OpenAiResponses, R"({"type":"response.created","response":{"usage":{"input_tokens":7,"output_tokens":1}}})",
       R"({"type":"error","code":"rate_limit_exceeded","message":"slow down"})", "slow down", "api_error"},
      {ApiProtocol::OpenAiResponses, R"({"type":"response.created","response":{"usage":{"input_tokens":7,"output_tokens":1}}})",
       R"({"type":"response.output_text.delta","delta":"error"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    SseStreamObserver observer(c.protocol);
    (void)observer.push(data(c.before));
    // The event line names an unrelated "x", so the error has to be recognised from the payload.
    // The line also makes the event longer than its data, which the offset check below relies on.
    const std::string error_event = "event: x\n" + data(c.event);
    // This trailing event carries Anthropic's end type, a Chat finish reason and a usage of 99
    // under both input names. Reading it after an error would show up in the checks below.
    const std::string after = data(R"({"type":"message_stop","choices":[{"finish_reason":"stop"}],"usage":{"input_tokens":99,"prompt_tokens":99}})");
    (void)observer.push(error_event + after);
    // For a lookalike the trailing event is observed normally, so the checks on usage and end do
    // not apply and are skipped.
    if (c.message == nullptr) {
      EXPECT_FALSE(observer.error());
      continue;
    }
    ASSERT_TRUE(observer.error());
    EXPECT_EQ(observer.error()->message, c.message);
    EXPECT_EQ(observer.error()->type, c.type);
    // The offset counts from the start of the push that held the error, blank line included. The
    // earlier push with the usage event does not add to it, nor does the text after the error.
    EXPECT_EQ(observer.error_end(), error_event.size());
    EXPECT_FALSE(observer.terminal_event_seen());
    EXPECT_EQ(observer.usage_stats().input_tokens, 7);
    EXPECT_EQ(observer.usage_stats().output_tokens, 1);
  }

  // After the end event an error changes nothing: the answer was complete.
  SseStreamObserver done(ApiProtocol::Anthropic);
  (void)done.push(data(R"({"type":"message_stop"})") + data(R"({"type":"error","error":{"message":"late"}})"));
  EXPECT_TRUE(done.terminal_event_seen());
  EXPECT_FALSE(done.error());
}

TEST(SseStreamObserver, EventsSplitAcrossChunks) {
  SseStreamObserver observer(ApiProtocol::Anthropic);
  EXPECT_EQ(observer.push("data: {\"type\":\"message_"), Flags(false, false));
  // This chunk stops between the "\r" and "\n" of the blank line. The event is held back until the
  // "\n" arrives, so the end is reported by the next push.
  EXPECT_EQ(observer.push("stop\"}\r\n\r"), Flags(false, false));
  EXPECT_EQ(observer.push("\n"), Flags(false, true));

  // An end event without a blank line after it is seen by finish.
  SseStreamObserver tail(ApiProtocol::OpenAiChat);
  EXPECT_EQ(tail.push("data: [DONE]"), Flags(false, false));
  EXPECT_EQ(tail.finish(), Flags(false, true));
  // The first finish consumed the buffered line, so a second call must not report the same end
  // again.
  EXPECT_EQ(tail.finish(), Flags(false, false));

  // Only blanks and a line end remain after the [DONE] event. finish must not take them for an
  // event or repeat the end already reported by push.
  SseStreamObserver blank(ApiProtocol::OpenAiChat);
  (void)blank.push("data: [DONE]\n\n \r\n");
  EXPECT_EQ(blank.finish(), Flags(false, false));
}

// Every transformer fixture, observed in its upstream dialect whole and split in two: the same
// usage and flags, first output reported exactly once. Cuts are taken at every offset near a
// line end, where the event cutting can go wrong, and every eighth byte elsewhere (cutting in
// the middle of a payload takes the same path wherever it falls; the transformer fixtures are
// split at every byte).
TEST(SseStreamObserver, FixturesSplitAnywhere) {
  // The protocol is the dialect before "_to_" in the folder name, because the observer reads the
  // upstream side of a translation.
  const std::pair<const char*, ApiProtocol> folders[] = {
      {"chat_to_anthropic", ApiProtocol::OpenAiChat},
      {"anthropic_to_chat", ApiProtocol::Anthropic},
      {"responses_to_anthropic", ApiProtocol::OpenAiResponses},
      {"anthropic_to_responses", ApiProtocol::Anthropic},
  };
  // The defaulted comparison covers all four members, so a split that changes just the error
  // message also counts as a difference.
  struct Seen {
    stream::UsageState usage;
    int first_reports = 0;
    bool terminal = false;
    std::optional<std::string> error;
    bool operator==(const Seen&) const = default;
  };
  for (auto [folder, protocol] : folders) {
    for (const auto& input : stream_test::fixture_inputs(folder)) {
      SCOPED_TRACE(input.filename().string());
      const std::string text = stream_test::read_file(input);
      auto observe = [&](size_t cut) {
        SseStreamObserver observer(protocol);
        Seen seen;
        // The elements of a braced list are evaluated left to right, so the two pushes and finish
        // run in stream order. With cut equal to the text's size the second push is empty, which
        // gives the unsplit baseline.
        for (Flags flags : {observer.push(std::string_view(text).substr(0, cut)),
                            observer.push(std::string_view(text).substr(cut)), observer.finish()}) {
          // Reports are counted rather than combined into a bool, so a split that reports the
          // first output twice differs from the whole run.
          seen.first_reports += flags.first ? 1 : 0;
          seen.terminal = seen.terminal || flags.second;
        }
        EXPECT_EQ(seen.terminal, observer.terminal_event_seen());
        seen.usage = observer.usage();
        if (observer.error()) seen.error = observer.error()->message;
        return seen;
      };
      const Seen whole = observe(text.size());
      // At most one rather than exactly one, which leaves room for a fixture whose stream brings
      // no output.
      EXPECT_LE(whole.first_reports, 1);
      // Looks at the bytes from cut - 3 to cut + 2, so a cut at 10 checks 7 to 12. The start is
      // clamped to 0 because the unsigned subtraction would wrap for small cuts.
      auto near_line_end = [&](size_t cut) {
        for (size_t at = cut >= 3 ? cut - 3 : 0; at < text.size() && at <= cut + 2; ++at) {
          if (text[at] == '\n' || text[at] == '\r') return true;
        }
        return false;
      };
      for (size_t cut = 1; cut < text.size(); ++cut) {
        // Cut 16 is always tried, while cut 17 is tried only if a line end lies in bytes 14 to 19.
        if (cut % 8 != 0 && !near_line_end(cut)) continue;
        if (!(observe(cut) == whole)) {
          ADD_FAILURE() << "split at " << cut;
          // Stops at the first differing cut, so one broken fixture does not add a failure for
          // every later offset; the remaining fixtures still run.
          break;
        }
      }
    }
  }
}

}  // namespace
