// Stream transformer behaviour that the golden fixtures do not pin down: creation, event
// cutting, the closing sequence, and small per-mode rules.
#include <gtest/gtest.h>

#include "core/stream/transformer.h"
#include "stream_fixture.h"

namespace {

using stream::CrossProtocolStreamTransformer;
using stream::TransformMode;

CrossProtocolStreamTransformer make(ApiProtocol client, ApiProtocol upstream) {
  auto created = CrossProtocolStreamTransformer::create(client, upstream, "m");
  EXPECT_TRUE(created.has_value());
  return std::move(created).value();
}

using stream_test::data;

// Names of the Anthropic events in a written text, in order, with their index when present.
std::vector<std::string> event_names(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& event : stream::sse_data_events(text)) {
    std::string name = event.value("type", "?");
    if (event.contains("index")) name += ":" + std::to_string(event["index"].get<int>());
    if (event.contains("content_block")) name += ":" + event["content_block"].value("type", "?");
    if (event.contains("delta") && event["delta"].contains("stop_reason")) {
      name += ":" + event["delta"]["stop_reason"].get<std::string>();
    }
    names.push_back(name);
  }
  return names;
}

TEST(CrossProtocolStreamTransformer, CreationPicksTheMode) {
  struct Case {
    ApiProtocol client, upstream;
    std::optional<TransformMode> mode;
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, TransformMode::OpenAiChatToAnthropic},
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, TransformMode::OpenAiResponsesToAnthropic},
      {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, TransformMode::AnthropicToOpenAiChat},
      {ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, TransformMode::AnthropicToOpenAiResponses},
      {ApiProtocol::Anthropic, ApiProtocol::Anthropic, std::nullopt},
      {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses, std::nullopt},
      {ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiChat, std::nullopt},
      {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, std::nullopt},
  };
  for (const auto& c : cases) {
    auto created = CrossProtocolStreamTransformer::create(c.client, c.upstream, "m");
    if (c.mode) {
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(created->mode(), *c.mode);
      EXPECT_EQ(created->message_id().rfind("msg_", 0), 0u);
      EXPECT_EQ(created->response_id().rfind("resp_", 0), 0u);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message, "unsupported streaming cross-protocol conversion");
    }
  }
}

TEST(CrossProtocolStreamTransformer, CutsEventsAsTheyComplete) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  EXPECT_TRUE(t.push("data: {\"choices\":[{\"delta\":{\"content\":\"he").empty());
  auto out = t.push("llo\"}}]}\n\n  \r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n");
  EXPECT_EQ(event_names(stream_test::join(out)),
            (std::vector<std::string>{"message_start", "content_block_start:0:text",
                                      "content_block_delta:0", "content_block_delta:0"}));
  EXPECT_EQ(stream::sse_data_events(out[3])[0]["delta"]["text"], "x");
}

TEST(CrossProtocolStreamTransformer, ClosingHappensOnce) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  auto opening = stream_test::join(t.push(data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")));
  EXPECT_EQ(event_names(opening).back(), "content_block_delta:0");  // the close waits for usage or [DONE]
  auto closing = stream_test::join(t.push("data: [DONE]\n\n"));
  EXPECT_EQ(event_names(closing).back(), "message_stop");
  EXPECT_TRUE(t.push("data: [DONE]\n\n").empty());
  EXPECT_TRUE(t.push(data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")).empty());
  EXPECT_EQ(t.stop_reason(), "stop");  // the finish that closed the message stays
  EXPECT_TRUE(t.finish().empty());
  // Content after the close is not written after message_stop.
  EXPECT_TRUE(t.push(data(R"({"choices":[{"delta":{"content":"late"}}]})")).empty());
}

TEST(CrossProtocolStreamTransformer, FinishTranslatesTheUnterminatedRest) {
  auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
  EXPECT_TRUE(t.push(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"z"}})").empty());
  auto out = t.finish();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(R"("content":"z")"), std::string::npos);
  EXPECT_EQ(out[1], "data: [DONE]\n\n");
  // Without any message_start the chunk id is the generated one.
  EXPECT_EQ(stream::sse_data_events(out[0])[0]["id"].get<std::string>().rfind("msg_", 0), 0u);
}

TEST(ChatToAnthropic, OpeningAndBlockOrder) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  // A role-only first chunk without a finish_reason member opens nothing.
  EXPECT_TRUE(t.push(data(R"({"id":"chatcmpl-1","choices":[{"delta":{"role":"assistant"}}]})")).empty());
  // Text comes before thinking within one chunk; only the first choice is read.
  auto out = stream_test::join(t.push(data(
      R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a","reasoning_content":"r"}},{"delta":{"content":"other"}}]})")));
  out += stream_test::join(t.push(data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c1","function":{"name":"f"}}]}}]})")));
  out += stream_test::join(t.push(data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")));
  out += stream_test::join(t.finish());
  EXPECT_EQ(event_names(out),
            (std::vector<std::string>{"message_start", "content_block_start:0:text",
                                      "content_block_delta:0", "content_block_start:1:thinking",
                                      "content_block_delta:1", "content_block_start:2:tool_use",
                                      "content_block_stop:0", "content_block_stop:1",
                                      "content_block_stop:2", "message_delta:tool_use",
                                      "message_stop"}));
  EXPECT_EQ(out.find("other"), std::string::npos);
  EXPECT_NE(out.find(R"("id":"msg-1")"), std::string::npos);
}

TEST(ChatToAnthropic, StopReasonWithTools) {
  struct Case {
    const char* finish;
    const char* expected;
  };
  const Case cases[] = {{"stop", "tool_use"},           {"length", "max_tokens"},
                        {"content_filter", "refusal"}, {"", "tool_use"}};
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
    (void)t.push(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"));
    std::string finish = std::string(R"({"choices":[{"delta":{},"finish_reason":")") + c.finish + "\"}]}";
    std::string out = stream_test::join(t.push(data(finish.c_str())));
    out += stream_test::join(t.finish());
    auto names = event_names(out);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], std::string("message_delta:") + c.expected) << c.finish;
  }
}

TEST(AnthropicToChat, StopReasonsAndUsage) {
  struct Case {
    const char* stop;
    const char* finish;
  };
  const Case cases[] = {{"max_tokens", "length"}, {"tool_use", "tool_calls"},
                        {"stop_sequence", "stop"}, {"refusal", "stop"}, {"end_turn", "stop"}};
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
    std::string event = std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + c.stop +
                        R"("},"usage":{"output_tokens":2}})";
    auto out = t.push(data(event.c_str()));
    ASSERT_EQ(out.size(), 1u);
    auto chunk = stream::sse_data_events(out[0])[0];
    EXPECT_EQ(chunk["choices"][0]["finish_reason"], c.finish);
    EXPECT_EQ(chunk["usage"]["completion_tokens"], 2);
    EXPECT_EQ(chunk["usage"]["prompt_tokens"], 0);
  }
  // Usage nested in the delta is read when the event carries none of its own.
  auto t = make(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic);
  auto out = t.push(data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","usage":{"input_tokens":7,"output_tokens":1}}})"));
  EXPECT_EQ(stream::sse_data_events(out[0])[0]["usage"]["total_tokens"], 8);
}

// The stop reason a Responses completion event gives, by the first rule that yields one.
TEST(ResponsesToAnthropic, CompletionStopReasonRules) {
  struct Case {
    const char* completion;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"response.completed","stop_reason":"stop","response":{"status":"incomplete"}})", "end_turn"},
      {R"({"type":"response.completed","response":{"stop_reason":"stop_sequence"}})", "stop_sequence"},
      // An unknown reason falls through to the next rule.
      {R"({"type":"response.completed","stop_reason":"content_filter","response":{"status":"completed"}})", "end_turn"},
      {R"({"type":"response.completed","incomplete_details":{"reason":"length"},"response":{"status":"completed"}})", "max_tokens"},
      {R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"function_call"}]}],"status":"completed"}})", "tool_use"},
      {R"({"type":"response.completed","response":{"status":"requires_action"}})", "tool_use"},
      {R"({"type":"response.completed","response":{"status":"context_window_exceeded"}})", "max_tokens"},
      {R"({"type":"response.completed","status":"incomplete","response":{"status":"completed"}})", "max_tokens"},
      {R"({"type":"response.done","response":{"status":"failed"}})", "end_turn"},
  };
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
    auto names = event_names(stream_test::join(t.push(data(c.completion))));
    ASSERT_GE(names.size(), 2u) << c.completion;
    EXPECT_EQ(names[names.size() - 2], std::string("message_delta:") + c.expected) << c.completion;
  }
}

TEST(ResponsesToAnthropic, MessageIdSources) {
  struct Case {
    const char* first_event;
    const char* id;
  };
  const Case cases[] = {
      {R"({"type":"response.created","response":{"id":"resp_abc"},"id":"resp_other"})", "msg_abc"},
      {R"({"type":"x","id":"resp_top_resp_"})", "msg_top_msg_"},
      {R"({"type":"x","response_id":"plain"})", "plain"},
  };
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
    (void)t.push(data(c.first_event));
    EXPECT_EQ(t.message_id(), c.id) << c.first_event;
  }
  // Without any id the transformer's own response id is used, with its prefix swapped.
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
  const std::string own = t.response_id();
  (void)t.push(data(R"({"type":"response.in_progress"})"));
  EXPECT_EQ(t.message_id(), "msg_" + own.substr(5));
}

// An item with a content array is reconciled part by part: a reasoning item carrying one gives
// no thinking from its summary, while a text part inside any item counts as the message text.
TEST(ResponsesToAnthropic, ItemsWithContentArraysAreReadPartByPart) {
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
  auto names = event_names(stream_test::join(t.push(data(
      R"({"type":"response.completed","response":{"output":[{"type":"reasoning","summary":[{"text":"shown?"}],"content":[{"type":"reasoning_text","text":"hidden"}]},{"type":"reasoning","content":[{"type":"text","text":"as text"}]}]}})"))));
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start:0:text",
                                             "content_block_delta:0", "content_block_stop:0",
                                             "message_delta:end_turn", "message_stop"}));
}

// Reasoning items that reach the translation only finished (in their done events, or only in
// the completion's output) each become their own thinking block, with their own text and
// signature, in order, whether or not the provider named them by an id; an item already shown
// from its done event is not written again at the completion.
TEST(ResponsesToAnthropic, EveryFinishedReasoningItemIsItsOwnThinkingBlock) {
  struct Case {
    const char* name;
    bool with_ids;
    bool done_events;
  };
  const Case cases[] = {{"completion only, ids", true, false},
                        {"completion only, no ids", false, false},
                        {"done events, ids", true, true},
                        {"done events, no ids", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reasoning = [&](int n) {
      util::Json item = {{"type", "reasoning"},
                         {"summary", util::Json::array({{{"type", "summary_text"}, {"text", "step " + std::to_string(n)}}})},
                         {"encrypted_content", "enc-" + std::to_string(n)}};
      if (c.with_ids) item["id"] = "rs_" + std::to_string(n);
      return item;
    };
    util::Json output = util::Json::array({reasoning(1), reasoning(2)});
    output.push_back({{"type", "message"}, {"content", util::Json::array({{{"type", "output_text"}, {"text", "done"}}})}});
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
    std::string text = stream_test::join(t.push(data(R"({"type":"response.created","response":{"id":"resp_1"}})")));
    if (c.done_events) {
      for (int n : {1, 2}) {
        util::Json done = {{"type", "response.output_item.done"}, {"item", reasoning(n)}};
        text += stream_test::join(t.push(data(done.dump())));
      }
    }
    util::Json completed = {{"type", "response.completed"}, {"response", {{"status", "completed"}, {"output", output}}}};
    text += stream_test::join(t.push(data(completed.dump())));

    EXPECT_EQ(event_names(text),
              (std::vector<std::string>{"message_start", "content_block_start:0:thinking", "content_block_delta:0",
                                        "content_block_delta:0", "content_block_stop:0",
                                        "content_block_start:1:thinking", "content_block_delta:1",
                                        "content_block_delta:1", "content_block_stop:1", "content_block_start:2:text",
                                        "content_block_delta:2", "content_block_stop:2", "message_delta:end_turn",
                                        "message_stop"}))
        << text;
    std::vector<std::string> deltas;
    for (const auto& event : stream::sse_data_events(text)) {
      if (event.value("type", "") != "content_block_delta") continue;
      const util::Json& delta = event["delta"];
      deltas.push_back(delta.value("thinking", delta.value("signature", delta.value("text", "?"))));
    }
    EXPECT_EQ(deltas, (std::vector<std::string>{"step 1", "enc-1", "step 2", "enc-2", "done"}));
  }
}

// Once the client's stream is closed, a further completion event writes nothing: no thinking,
// text or tool block after message_stop. The usage still follows the upstream, and the stop
// reason set by the first completion stays.
TEST(ResponsesToAnthropic, CompletionAfterTheCloseWritesNothing) {
  const char* completion =
      R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"reasoning","summary":[{"text":"again"}]},{"type":"output_text","text":"t"},{"type":"function_call","call_id":"c"}]}})";
  for (const char* closing : {"data: [DONE]\n\n", ""}) {
    auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses);
    auto first = stream_test::join(t.push(std::string(closing).empty() ? data(completion) : closing));
    EXPECT_EQ(event_names(first).back(), "message_stop");
    auto later = t.push(data(
        R"({"type":"response.done","stop_reason":"max_tokens","response":{"status":"incomplete","output":[{"type":"reasoning","summary":[{"text":"again"}]}],"usage":{"output_tokens":9}}})"));
    EXPECT_TRUE(later.empty()) << stream_test::join(later);
    EXPECT_EQ(t.usage().output_tokens, 9);
    // Closed by [DONE] before any stop reason: the late completion may still set it; after
    // the first completion (a function call in its output) the reason stays.
    EXPECT_EQ(t.stop_reason(), std::string(std::string(closing).empty() ? "tool_use" : "max_tokens"));
  }
}

// Only a stop at the output limit makes an incomplete response; a tool use, a stop sequence or
// a refusal is a completed one (a Responses status has no "requires_action").
TEST(AnthropicToResponses, StatusFollowsTheStopReason) {
  struct Case {
    const char* stop_reason;  // null: no message_delta at all
    const char* status;
  };
  const Case cases[] = {{"end_turn", "completed"},       {"refusal", "completed"},
                        {nullptr, "completed"},          {"max_tokens", "incomplete"},
                        {"stop_sequence", "completed"},  {"tool_use", "completed"},
                        {"pause_turn", "completed"},     {"model_context_window_exceeded", "incomplete"}};
  for (const auto& c : cases) {
    auto t = make(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic);
    if (c.stop_reason != nullptr) {
      std::string event = std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                          c.stop_reason + "\"}}";
      EXPECT_TRUE(t.push(data(event.c_str())).empty());
    }
    auto out = t.finish();
    // Without a message_start the response still opens before it ends.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], "data: [DONE]\n\n");
    auto closing = stream::sse_data_events(out[2]).at(0);
    const bool incomplete = std::string_view(c.status) == "incomplete";
    EXPECT_EQ(closing["type"], incomplete ? "response.incomplete" : "response.completed");
    EXPECT_EQ(closing["sequence_number"], 2);
    EXPECT_EQ(closing["response"]["status"], c.status);
    EXPECT_EQ(closing["response"]["incomplete_details"],
              incomplete ? util::Json::parse(R"({"reason":"max_output_tokens"})") : util::Json());
    EXPECT_EQ(closing["response"]["output"], util::Json::array());
  }
}

TEST(AnthropicToResponses, OnlyTheFirstMessageStartCounts) {
  auto t = make(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic);
  auto first = t.push(data(R"({"type":"message_start","message":{"id":"msg_resp_1"}})"));
  ASSERT_EQ(first.size(), 2u);  // response.created, response.in_progress
  EXPECT_EQ(t.response_id(), "resp_resp_1");
  EXPECT_TRUE(t.push(data(R"({"type":"message_start","message":{"id":"msg_2"}})")).empty());
  EXPECT_EQ(t.response_id(), "resp_resp_1");
  // Item ids drop every leading "resp_" of the response id: "msg_1_0", not "msg_resp_1_0".
  auto added = t.push(data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"));
  EXPECT_EQ(stream::sse_data_events(added.at(0))[0]["item"]["id"], "msg_1_0");
}

// Once the terminal event is written nothing follows it, not even for upstream events that
// arrive later.
TEST(AnthropicToResponses, NothingFollowsTheTerminalEvent) {
  auto t = make(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic);
  auto closing = t.push(data(R"({"type":"message_stop"})"));
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing.back(), "data: [DONE]\n\n");
  EXPECT_TRUE(t.push(data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")).empty());
  EXPECT_TRUE(t.push(data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})")).empty());
  EXPECT_TRUE(t.finish().empty());
}

// Many tool calls in one Chat stream, after a text and a thinking block: each new call opens
// the next block, a call seen again keeps its block, and the close stops every block in
// order. (How the cost per call stays flat is measured by BM_ManyToolCalls.)
TEST(ChatToAnthropic, ManyToolCallsAreNumberedInOrder) {
  constexpr int kCalls = 2'000;
  auto t = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  (void)t.push(data(R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"}}]})"));
  int starts = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string call = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                             R"(,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})" + "\n\n";
    for (const auto& event : t.push(call)) {
      if (event.find("content_block_start") == std::string::npos) continue;
      ASSERT_NE(event.find("\"index\":" + std::to_string(i + 2) + ","), std::string::npos) << event;
      ++starts;
    }
    if (i % 100 == 0) {  // more arguments for the first call: no new block
      auto again = t.push(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":" "}}]}}]})"));
      ASSERT_EQ(again.size(), 1u);
      EXPECT_NE(again[0].find("\"index\":2,"), std::string::npos) << again[0];
    }
  }
  EXPECT_EQ(starts, kCalls);
  auto closing = t.finish();
  ASSERT_EQ(closing.size(), static_cast<size_t>(kCalls) + 4);
  for (int block = 0; block < kCalls + 2; ++block) {
    EXPECT_NE(closing[block].find("\"index\":" + std::to_string(block) + ","), std::string::npos) << closing[block];
  }
}

// A translated stream that breaks a bound fails: what came before is translated, nothing
// after it is (not even the closing), and the failure names the bound.
TEST(CrossProtocolStreamTransformer, BoundsEndTheTranslation) {
  const std::string fragment(1024 * 1024, 'x');
  struct Case {
    const char* name;
    ApiProtocol client, upstream;
    std::string opening;
    std::string repeated;
    std::string failure;
  };
  const Case cases[] = {
      {"one event too long", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
       data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: {\"x\":\"", fragment,
       "upstream stream event exceeds 16 MiB"},
      {"Chat tool arguments", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"),
       data((R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + fragment +
             R"("}}]}}]})").c_str()),
       "upstream tool call arguments exceed 16 MiB"},
      {"Anthropic tool arguments to Chat", ApiProtocol::OpenAiChat, ApiProtocol::Anthropic,
       data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})"),
       data((R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
             fragment + R"("}})").c_str()),
       "upstream tool call arguments exceed 16 MiB"},
      {"Anthropic tool arguments to Responses", ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic,
       data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})"),
       data((R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
             fragment + R"("}})").c_str()),
       "upstream tool call arguments exceed 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make(c.client, c.upstream);
    EXPECT_FALSE(t.push(c.opening).empty());
    int pushes = 0;
    while (!t.failure() && pushes < 40) {
      (void)t.push(c.repeated);
      ++pushes;
    }
    EXPECT_EQ(t.failure(), c.failure);
    EXPECT_GE(pushes, 16);  // up to the bound, everything passed
    EXPECT_TRUE(t.push(data(R"({"choices":[{"delta":{"content":"late"}}]})")).empty());
    EXPECT_TRUE(t.finish().empty());
  }
}

// A Chat upstream: the closing events wait for the usage chunk that follows the finish (or
// for [DONE], or the end of the body), so the client's final usage is the provider's; chunks
// after the close are not written.
TEST(ChatToAnthropic, TheCloseWaitsForTheUsageChunk) {
  const char* finish = R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::string text = data(R"({"id":"c","choices":[{"index":0,"delta":{"content":"hi"}}]})");
  const std::string usage = data(R"({"id":"c","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":2}})");
  const std::string late = data(R"({"id":"c","choices":[{"index":0,"delta":{"content":"late"}}]})");

  auto by_usage = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  (void)by_usage.push(text);
  EXPECT_TRUE(by_usage.push(data(finish)).empty());
  EXPECT_TRUE(by_usage.push(late).empty());
  EXPECT_FALSE(by_usage.finished());
  auto closing = stream_test::join(by_usage.push(usage));
  EXPECT_EQ(event_names(closing),
            (std::vector<std::string>{"content_block_stop:0", "message_delta:end_turn", "message_stop"}));
  EXPECT_EQ(stream::sse_data_events(closing).at(1)["usage"],
            util::Json::parse(R"({"input_tokens":30,"output_tokens":2})"));
  EXPECT_TRUE(by_usage.push(late + usage + "data: [DONE]\n\n").empty());
  EXPECT_TRUE(by_usage.finish().empty());

  // A provider that sends no usage chunk: [DONE] closes; without it, the end of the body.
  auto by_done = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  (void)by_done.push(text + data(finish));
  EXPECT_EQ(event_names(stream_test::join(by_done.push("data: [DONE]\n\n"))),
            (std::vector<std::string>{"content_block_stop:0", "message_delta:end_turn", "message_stop"}));
  auto by_end = make(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat);
  (void)by_end.push(text + data(finish));
  EXPECT_EQ(event_names(stream_test::join(by_end.finish())),
            (std::vector<std::string>{"content_block_stop:0", "message_delta:end_turn", "message_stop"}));
}

// After the upstream's error event every mode has closed the client's stream with its own
// error: later events, [DONE] and finish add nothing.
TEST(CrossProtocolStreamTransformer, AnErrorEventClosesTheClientStream) {
  struct Case {
    ApiProtocol client, upstream;
    const char* error;
    const char* after;
    const char* expected;  // the client's error frame
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, R"({"error":{"message":"boom","type":"server_error","code":7}})",
       R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})",
       "event: error\ndata: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"},\"type\":\"error\"}\n\n"},
      {ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses,
       R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"boom"}}})",
       R"({"type":"response.completed","response":{"output":[]}})",
       "event: error\ndata: {\"error\":{\"message\":\"boom\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n"},
      {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"boom"}})",
       R"({"type":"message_stop"})",
       "data: {\"error\":{\"code\":null,\"message\":\"boom\",\"type\":\"overloaded_error\"}}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto t = make(c.client, c.upstream);
    auto out = t.push(data(c.error));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.expected);
    EXPECT_TRUE(t.finished());
    EXPECT_TRUE(t.failed());
    EXPECT_TRUE(t.push(data(c.after) + "data: [DONE]\n\n").empty());
    EXPECT_TRUE(t.finish().empty());
  }

  // A Responses client gets response.failed with the provider's message and the usage so far.
  auto t = make(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic);
  (void)t.push(data(R"({"type":"message_start","message":{"id":"msg_f","usage":{"input_tokens":25,"output_tokens":1}}})"));
  auto out = t.push(data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  ASSERT_EQ(out.size(), 1u);
  auto failed = stream::sse_data_events(out[0]).at(0);
  EXPECT_EQ(failed["type"], "response.failed");
  EXPECT_EQ(failed["response"]["status"], "failed");
  EXPECT_EQ(failed["response"]["id"], "resp_f");
  EXPECT_EQ(failed["response"]["error"], util::Json::parse(R"({"code":"overloaded_error","message":"Overloaded"})"));
  EXPECT_EQ(failed["response"]["usage"]["input_tokens"], 25);
  EXPECT_TRUE(t.finish().empty());
}

}  // namespace
