// What a streamed reply tells the client and the log, route by route: a provider error inside
// the stream reaches the client as its own dialect's error and fails the row; usage the
// provider reports only in message_start or only when asked is counted; a client that hangs up
// as soon as it has the final event had a complete answer. The day's metrics and the key's
// usage must add up to the rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "proxy_stream_support.h"

namespace {

using namespace proxy_test;
using namespace proxy_stream_test;

// True once `received` ends with the client's final event: message_stop, [DONE], or a
// Responses client's response.completed.
bool is_final_event_read(ApiProtocol client, const std::string& received) {
  if (!received.ends_with("\n\n")) return false;
  switch (client) {
    case ApiProtocol::Anthropic:
      return received.find("event: message_stop\n") != std::string::npos;
    case ApiProtocol::OpenAiChat:
      return received.find("data: [DONE]\n\n") != std::string::npos;
    case ApiProtocol::OpenAiResponses:
      return received.find("\"type\":\"response.completed\"") != std::string::npos;
  }
  return false;
}

// The sum of the rows of one endpoint, and what the day's metrics and the key hold for it.
void expect_totals_match_rows(ProxyGateway& gw) {
  const auto logs = all_logs(gw.db());
  std::map<std::string, UsageTotals> by_endpoint;
  std::map<int64_t, UsageTotals> by_key;
  for (const auto& logged : logs) {
    UsageTotals& day = by_endpoint[logged.row.endpoint];
    UsageTotals& key = by_key[logged.row.api_key_id.value_or(0)];
    for (UsageTotals* t : {&day, &key}) {
      t->requests += 1;
      t->input_tokens += logged.row.input_tokens.value_or(0);
      t->output_tokens += logged.row.output_tokens.value_or(0);
    }
  }
  for (const auto& [endpoint, totals] : by_endpoint) {
    EXPECT_TRUE(wait_until([&] { return daily_totals(gw.db(), endpoint) == totals; })) << endpoint;
  }
  for (const auto& [key, totals] : by_key) {
    EXPECT_TRUE(wait_until([&] { return key_usage(gw.db(), key) == totals; })) << "key " << key;
  }
}

// ---- provider errors inside the stream ----

const std::string kAnthropicErrorEvent =
    "event: error\n"
    "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
const std::string kChatErrorEvent =
    "data: {\"error\":{\"message\":\"The server had an error\",\"type\":\"server_error\",\"code\":\"internal\"}}\n\n";
const std::string kResponsesErrorEvent =
    "event: response.failed\n"
    "data: {\"type\":\"response.failed\",\"response\":{\"id\":\"resp_s1\",\"object\":\"response\",\"status\":"
    "\"failed\",\"model\":\"gpt-resp\",\"output\":[],\"error\":{\"code\":\"server_error\",\"message\":"
    "\"The model failed\"},\"usage\":{\"input_tokens\":13,\"output_tokens\":2,\"total_tokens\":15}}}\n\n";

// A provider stream of `upstream`'s dialect: the opening and two text deltas (with the usage
// the dialect reports by then), the error, then events that must never reach the client.
struct ErrorStream {
  std::string through_error;  // what a same-dialect client receives
  std::string after;
  std::string message;
  std::int64_t input = 0;  // the usage reported up to the error
  std::int64_t output = 0;
};

ErrorStream error_stream(ApiProtocol upstream) {
  const std::string full = stream_of(upstream);
  const std::vector<std::size_t> cuts = event_boundaries(full);
  // What follows the error in the provider's text: the rest of a normal answer.
  const std::string after = full.substr(upstream == ApiProtocol::OpenAiChat ? cuts[1] : cuts[3]);
  switch (upstream) {
    case ApiProtocol::Anthropic:  // message_start, block start, two deltas
      return {full.substr(0, cuts[3]) + kAnthropicErrorEvent, after, "Overloaded", 25, 1};
    case ApiProtocol::OpenAiChat: {  // two text chunks, the first with usage
      const std::string early = chat_stream("Hello", " world", true);
      return {early.substr(0, event_boundaries(early)[1]) + kChatErrorEvent, after, "The server had an error", 11, 1};
    }
    case ApiProtocol::OpenAiResponses:  // created, item added, two deltas
      return {full.substr(0, cuts[3]) + kResponsesErrorEvent, after, "The model failed", 13, 2};
  }
  return {};
}

// Row `n` is the provider's failure: 502, its message, and the usage reported before the error
// (and, for a streamed reply, the time its first output reached the client).
void expect_failed_row(ProxyGateway& gw, std::size_t n, const ErrorStream& s, bool streamed) {
  auto logs = gw.completed_logs(n);
  ASSERT_EQ(logs.size(), n);
  const auto& row = logs[n - 1].row;
  EXPECT_EQ(row.status_code, 502);
  EXPECT_EQ(row.error, s.message);
  EXPECT_EQ(row.error_source, "upstream");
  EXPECT_EQ(row.input_tokens, s.input);
  EXPECT_EQ(row.output_tokens, s.output);
  if (streamed) {
    EXPECT_TRUE(row.ttft_ms);
  }
}

// The exact last event an OpenAI-Chat or Anthropic client gets for a translated error; a
// Responses client's response.failed carries generated fields and is checked by its members.
std::string translated_error_frame(ApiProtocol client, ApiProtocol upstream) {
  if (client == ApiProtocol::Anthropic) {
    return upstream == ApiProtocol::OpenAiChat
               ? "event: error\ndata: {\"error\":{\"message\":\"The server had an error\",\"type\":"
                 "\"server_error\"},\"type\":\"error\"}\n\n"
               : "event: error\ndata: {\"error\":{\"message\":\"The model failed\",\"type\":\"api_error\"},"
                 "\"type\":\"error\"}\n\n";
  }
  return "data: {\"error\":{\"code\":null,\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}}\n\n";
}

// Each route, with the stream arriving event by event and all in one piece (the error and
// what follows it in one network chunk): the client's stream ends with its own error, right
// after what it had, and the row is the provider's failure with the usage reported so far.
TEST(StreamOutcome, ProviderErrorInsideTheStreamEndsItAndFailsTheRow) {
  ProxyGateway gw(three_providers);
  std::size_t n = 0;
  for (const bool one_piece : {false, true}) {
    for (const auto& route : kPairs) {
      SCOPED_TRACE(pair_name(route) + (one_piece ? ", one piece" : ", event by event"));
      const ErrorStream s = error_stream(route.upstream);
      const std::string provider_text = s.through_error + s.after;
      gw.fake().push(UpstreamAnswer::sse(provider_text, one_piece ? std::vector<std::size_t>{}
                                                                  : event_boundaries(provider_text)));
      const bool http2 = n % 2 == 1;
      auto res = gw.post(path_of(route.client), stream_request(route.client, model_for(route.upstream)), {}, http2);
      ++n;
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.error, "") << "the client's stream ends cleanly after the error";

      if (route.client == route.upstream) {
        EXPECT_EQ(res.body, s.through_error);
      } else {
        const auto events = parse_events(res.body);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(answer_text(route.client, events), "Hello world");
        const std::vector<std::string> types = event_types(events);
        EXPECT_EQ(std::count(types.begin(), types.end(), "message_stop"), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "[DONE]"), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "response.completed"), 0);
        if (route.client == ApiProtocol::OpenAiResponses) {
          EXPECT_EQ(types.back(), "response.failed");
          auto failed = util::parse_json(events.back().data);
          ASSERT_TRUE(failed);
          EXPECT_EQ((*failed)["response"]["status"], "failed");
          EXPECT_EQ((*failed)["response"]["error"],
                    util::Json::parse(R"({"code":"overloaded_error","message":"Overloaded"})"));
          EXPECT_TRUE(res.body.ends_with("}\n\n"));
        } else {
          EXPECT_TRUE(res.body.ends_with(translated_error_frame(route.client, route.upstream))) << res.body;
        }
      }

      expect_failed_row(gw, n, s, true);
    }
  }
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
  expect_totals_match_rows(gw);
}

// A client that asked for no stream on a provider streamed for it: the error event becomes an
// error reply in the client's dialect, and the row fails with the provider's message and the
// usage reported before it.
TEST(StreamOutcome, ErrorInsideAStreamCollectedForAWholeReplyFailsTheRow) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    three_providers(c, fake);
    for (auto& provider : c.providers) provider.non_stream_via_stream = true;
  });
  std::size_t n = 0;
  for (const auto& route : kPairs) {
    SCOPED_TRACE(pair_name(route));
    const ErrorStream s = error_stream(route.upstream);
    gw.fake().push(UpstreamAnswer::sse(s.through_error + s.after));
    util::Json body = stream_request(route.client, model_for(route.upstream));
    body.erase("stream");
    auto res = gw.post(path_of(route.client), body);
    ++n;
    EXPECT_EQ(res.status, 502) << res.body;
    auto reply = util::parse_json(res.body);
    ASSERT_TRUE(reply) << res.body;
    EXPECT_TRUE((*reply)["error"].is_object()) << res.body;
    if (route.client == ApiProtocol::Anthropic) {
      EXPECT_EQ((*reply)["type"], "error");
    }
    EXPECT_NE(res.body.find(s.message), std::string::npos) << res.body;

    expect_failed_row(gw, n, s, false);
  }
  expect_totals_match_rows(gw);
}

// ---- usage ----

// An Anthropic provider that gives its input counts only in message_start, as the Messages
// API does: every route from it, streamed or collected, logs them and passes them on.
TEST(StreamOutcome, InputReportedOnlyInMessageStartIsCounted) {
  const std::string stream = testkit::read_file(stream_file("anthropic_input_in_message_start"));
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    three_providers(c, fake);
    c.providers.push_back(fake_provider(fake, "anth-whole", "anthropic", {"claude-whole"}));
    c.providers.back().non_stream_via_stream = true;
  });
  const ApiProtocol clients[] = {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses};
  std::size_t n = 0;
  for (const bool streamed : {true, false}) {
    for (const ApiProtocol client : clients) {
      SCOPED_TRACE(fmt::format("{} client, {}", api_protocol_name(client), streamed ? "streamed" : "collected"));
      gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)));
      util::Json body = stream_request(client, streamed ? "claude-test" : "claude-whole");
      if (!streamed) body.erase("stream");
      auto res = gw.post(path_of(client), body);
      ++n;
      ASSERT_EQ(res.status, 200) << res.body;

      // The usage the client is told: total input 125 (100 of it read from the cache).
      util::Json usage;
      if (streamed) {
        const auto events = parse_events(res.body);
        for (const auto& event : events) {
          auto value = util::parse_json(event.data);
          if (!value || !value->is_object()) continue;
          if (client == ApiProtocol::Anthropic && (*value)["type"] == "message_start") usage = (*value)["message"]["usage"];
          if (client == ApiProtocol::OpenAiChat && value->contains("usage")) usage = (*value)["usage"];
          if (client == ApiProtocol::OpenAiResponses && (*value)["type"] == "response.completed") {
            usage = (*value)["response"]["usage"];
          }
        }
      } else {
        auto value = util::parse_json(res.body);
        ASSERT_TRUE(value) << res.body;
        usage = (*value)["usage"];
      }
      if (client == ApiProtocol::Anthropic) {
        EXPECT_EQ(usage["input_tokens"], 25) << res.body;
        EXPECT_EQ(usage["cache_read_input_tokens"], 100) << res.body;
      } else if (client == ApiProtocol::OpenAiChat) {
        EXPECT_EQ(usage["prompt_tokens"], 125) << res.body;
        EXPECT_EQ(usage["completion_tokens"], 9) << res.body;
      } else {
        EXPECT_EQ(usage["input_tokens"], 125) << res.body;
        EXPECT_EQ(usage["output_tokens"], 9) << res.body;
      }

      auto logs = gw.completed_logs(n);
      ASSERT_EQ(logs.size(), n);
      const auto& row = logs[n - 1].row;
      EXPECT_EQ(row.status_code, 200);
      EXPECT_EQ(row.input_tokens, 125);
      EXPECT_EQ(row.cache_read_tokens, 100);
      EXPECT_EQ(row.output_tokens, 9);
    }
  }
  expect_totals_match_rows(gw);
}

// A Chat provider that sends its usage chunk only when asked, as the real ones do: every
// streamed request to it asks; a Chat client that did not ask sees no usage chunk, one that
// asked gets it unchanged, and an Anthropic client's final usage is the provider's.
TEST(StreamOutcome, ChatProviderIsAskedForUsageAndTheClientSeesItOnlyWhenItAsked) {
  ProxyGateway gw(three_providers);
  const std::string with_usage = chat_stream();
  gw.fake().set_responder([with_usage](const testkit::UpstreamRequest& request) {
    auto body = util::parse_json(request.body);
    const bool asked = body && (*body)["stream_options"].is_object() &&
                       (*body)["stream_options"].value("include_usage", false);
    std::string text = with_usage;
    if (!asked) {
      const auto cuts = event_boundaries(with_usage);
      text = with_usage.substr(0, cuts[2]) + with_usage.substr(cuts[3]);
    }
    return UpstreamAnswer::sse(text, event_boundaries(text));
  });

  struct Case {
    ApiProtocol client;
    bool client_asks;
  };
  const Case cases[] = {{ApiProtocol::OpenAiChat, false}, {ApiProtocol::OpenAiChat, true}, {ApiProtocol::Anthropic, false}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} client{}", api_protocol_name(c.client), c.client_asks ? " asking" : ""));
    util::Json body = stream_request(c.client, model_for(ApiProtocol::OpenAiChat));
    if (c.client_asks) body["stream_options"] = {{"include_usage", true}};
    auto res = gw.post(path_of(c.client), body, {}, n % 2 == 1);
    ++n;
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(gw.fake().wait_for_requests(n));
    auto sent = util::parse_json(gw.fake().requests()[n - 1].body);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["stream_options"]["include_usage"], true) << gw.fake().requests()[n - 1].body;

    if (c.client == ApiProtocol::OpenAiChat) {
      const auto cuts = event_boundaries(with_usage);
      const std::string expected =
          c.client_asks ? with_usage : with_usage.substr(0, cuts[2]) + with_usage.substr(cuts[3]);
      EXPECT_EQ(res.body, expected);
    } else {
      util::Json final_usage;
      for (const auto& event : parse_events(res.body)) {
        auto value = util::parse_json(event.data);
        if (value && (*value)["type"] == "message_delta") final_usage = (*value)["usage"];
      }
      EXPECT_EQ(final_usage, util::Json::parse(R"({"input_tokens":11,"output_tokens":9})")) << res.body;
      EXPECT_TRUE(res.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << res.body;
    }
    auto logs = gw.completed_logs(n);
    ASSERT_EQ(logs.size(), n);
    EXPECT_EQ(logs[n - 1].row.status_code, 200);
    EXPECT_EQ(logs[n - 1].row.input_tokens, 11);
    EXPECT_EQ(logs[n - 1].row.output_tokens, kOutputTokens);
  }
  expect_totals_match_rows(gw);
}

// ---- clients that leave after the end ----

// The client hangs up as soon as it has read its final event while the provider keeps its
// connection open: it had the whole answer, so every row is a success with the provider's
// usage, and the provider's connection is closed.
TEST(StreamOutcome, ClientLeavingRightAfterTheFinalEventHadACompleteAnswer) {
  constexpr std::size_t kTrials = 50;
  ProxyGateway gw(three_providers);
  const ApiProtocol clients[] = {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses};
  std::size_t n = 0;
  for (const ApiProtocol client : clients) {
    std::vector<ApiProtocol> providers{client};
    if (client == ApiProtocol::Anthropic) {
      providers.push_back(ApiProtocol::OpenAiChat);
      providers.push_back(ApiProtocol::OpenAiResponses);
    } else {
      providers.push_back(ApiProtocol::Anthropic);
    }
    for (std::size_t trial = 0; trial < kTrials; ++trial) {
      const ApiProtocol upstream = providers[trial % providers.size()];
      SCOPED_TRACE(fmt::format("{}, trial {}", pair_name({client, upstream}), trial));
      const std::string stream = stream_of(upstream);
      gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)).then_silence());

      std::string received;
      auto request = gw.request(path_of(client), stream_request(client, model_for(upstream)), {}, trial % 2 == 1);
      request.timeout = 10s;
      request.on_chunk = [&](std::string_view piece) {
        received.append(piece);
        return !is_final_event_read(client, received);
      };
      auto res = testkit::fetch(request);
      ++n;
      ASSERT_EQ(res.status, 200) << res.error;
      ASSERT_TRUE(is_final_event_read(client, received)) << received;
      ASSERT_EQ(gw.fake().wait_for_end(n - 1, 2s), testkit::AnswerEnd::client_left);
    }
  }
  auto logs = gw.completed_logs(n);
  ASSERT_EQ(logs.size(), n);
  for (const auto& logged : logs) {
    SCOPED_TRACE(fmt::format("row {} ({})", logged.row.id, logged.row.model));
    EXPECT_EQ(logged.row.status_code, 200);
    EXPECT_FALSE(logged.row.error);
    EXPECT_FALSE(logged.row.error_source);
    const ApiProtocol upstream = logged.row.model == "gpt-chat"   ? ApiProtocol::OpenAiChat
                                 : logged.row.model == "gpt-resp" ? ApiProtocol::OpenAiResponses
                                                                  : ApiProtocol::Anthropic;
    EXPECT_EQ(logged.row.input_tokens, input_tokens_of(upstream));
    EXPECT_EQ(logged.row.output_tokens, kOutputTokens);
  }
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
  expect_totals_match_rows(gw);
}

// A Chat client that leaves as soon as it has the chunk with the finish reason: it had its
// whole answer. The provider holds its last events (a Chat provider's usage chunk and [DONE],
// an Anthropic provider's message_stop) until the client is gone, so the gateway reads them
// after the client left: the row is the provider's 200 with the usage it reported, and the
// provider's stream is read to its end.
TEST(StreamOutcome, ChatClientLeavingAtTheFinishChunkHadItsAnswerAndItsUsage) {
  constexpr std::size_t kTrials = 10;
  for (const ApiProtocol upstream : {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic}) {
    const std::string stream = stream_of(upstream);
    // The provider event the client's finish chunk comes from; what follows it is held.
    const std::size_t finishing = stream.find(upstream == ApiProtocol::OpenAiChat ? "\"finish_reason\":\"stop\""
                                                                                  : "\"type\":\"message_delta\"");
    const std::vector<std::size_t> ends = event_boundaries(stream);
    const auto held = std::upper_bound(ends.begin(), ends.end(), finishing);
    ASSERT_NE(held, ends.end());
    ProxyGateway gw(three_providers);
    for (std::size_t trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(fmt::format("{}, trial {}", pair_name({ApiProtocol::OpenAiChat, upstream}), trial));
      UpstreamAnswer answer = UpstreamAnswer::sse(stream, ends);
      answer.hold_before = static_cast<std::size_t>(held - ends.begin()) + 1;
      gw.fake().push(std::move(answer));

      std::string received;
      auto request = gw.request(path_of(ApiProtocol::OpenAiChat),
                                stream_request(ApiProtocol::OpenAiChat, model_for(upstream)), {}, trial % 2 == 1);
      request.timeout = 10s;
      request.on_chunk = [&](std::string_view piece) {
        received.append(piece);
        return !(received.ends_with("\n\n") && received.find("\"finish_reason\":\"stop\"") != std::string::npos);
      };
      auto res = testkit::fetch(request);
      ASSERT_EQ(res.status, 200) << res.error;
      ASSERT_EQ(received.find("[DONE]"), std::string::npos) << received;
      // A gateway that drops the provider once the client is gone ends its answer at once;
      // one that reads on leaves it running until the provider is let go.
      wait_until([&] { return gw.fake().answer_end(trial) != testkit::AnswerEnd::running; }, 200ms);
      // Released until its answer ends, in case the fake had not reached its hold yet.
      wait_until([&] {
        gw.fake().release_held();
        return gw.fake().answer_end(trial) != testkit::AnswerEnd::running;
      });

      auto logs = gw.completed_logs(trial + 1);
      ASSERT_EQ(logs.size(), trial + 1);
      const auto& row = logs.back().row;
      EXPECT_EQ(row.status_code, 200);
      EXPECT_FALSE(row.error);
      EXPECT_FALSE(row.error_source);
      EXPECT_EQ(row.input_tokens, input_tokens_of(upstream));
      EXPECT_EQ(row.output_tokens, kOutputTokens);
      EXPECT_EQ(gw.fake().answer_end(trial), testkit::AnswerEnd::complete);
    }
    EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
    expect_totals_match_rows(gw);
  }
}

// What the gateway reads of a provider after the client left with its whole answer is bounded:
// a provider that sends on and on without ending its stream is let go after 1 MiB, and the row
// keeps the usage it reported by then.
TEST(StreamOutcome, ReadingOnAfterTheClientLeftStopsAtItsBound) {
  ProxyGateway gw(three_providers);
  const std::string stream = chat_stream("Hello", " world", true);
  const std::size_t usage_chunk = stream.find("\"choices\":[],");
  const std::size_t cut = stream.rfind("\n\n", usage_chunk) + 2;
  const std::string comment = ": " + std::string(16 * 1024, '.') + "\n\n";
  gw.fake().push(UpstreamAnswer::sse(stream.substr(0, cut)).then_repeat(comment, 256 * 1024 * 1024).then_silence());

  std::string received;
  auto request = gw.request(path_of(ApiProtocol::OpenAiChat),
                            stream_request(ApiProtocol::OpenAiChat, model_for(ApiProtocol::OpenAiChat)));
  request.timeout = 10s;
  request.on_chunk = [&](std::string_view piece) {
    received.append(piece);
    return !(received.ends_with("\n\n") && received.find("\"finish_reason\":\"stop\"") != std::string::npos);
  };
  auto res = testkit::fetch(request);
  ASSERT_EQ(res.status, 200) << res.error;
  // Within the bound of time the gateway would still read on: it stopped at the bytes' bound.
  EXPECT_EQ(gw.fake().wait_for_end(0, 5s), testkit::AnswerEnd::client_left);
  EXPECT_LT(gw.fake().bytes_sent(0), 64u * 1024 * 1024);
  auto logs = gw.completed_logs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  EXPECT_FALSE(logs[0].row.error);
  EXPECT_EQ(logs[0].row.input_tokens, 11);
  EXPECT_EQ(logs[0].row.output_tokens, 1);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

}  // namespace
