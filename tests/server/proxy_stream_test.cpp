// Streamed replies end to end on the real server with a fake provider: each dialect pair
// passed through or translated over HTTP/1.1 and h2c, the heads, the events forwarded as they
// arrive, the accounting a finished, failed or cut stream leaves behind, and text whose
// characters the provider split between network chunks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/profiler/profiler_store.h"
#include "core/proxy/client_identity.h"
#include "server/proxy/accounting.h"
#include "proxy_fixture.h"
#include "proxy_stream_support.h"

namespace {

using namespace proxy_test;
using namespace proxy_stream_test;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A finished request's row, once its last write (the payloads) is in.
Logged wait_for_row(ProxyGateway& gw, std::size_t n, bool with_client_response = true) {
  std::vector<Logged> logs;
  const bool done = wait_until([&] {
    logs = all_logs(gw.db());
    if (logs.size() < n || !logs[n - 1].row.status_code) return false;
    return !with_client_response || (logs[n - 1].payload && logs[n - 1].payload->client_response);
  });
  EXPECT_TRUE(done) << "row " << n << " was not completed";
  if (logs.size() < n) return Logged{};
  return logs[n - 1];
}

struct Totals {
  int64_t requests = 0;
  int64_t input = 0;
  int64_t output = 0;
};

bool daily_metrics_are(ProxyGateway& gw, const std::string& endpoint, const Totals& t) {
  const std::string where = " FROM daily_metrics WHERE endpoint='" + endpoint + "'";
  return sql_number(gw.db(), "SELECT COALESCE(SUM(request_count),0)" + where) == t.requests &&
         sql_number(gw.db(), "SELECT COALESCE(SUM(total_input_tokens),0)" + where) == t.input &&
         sql_number(gw.db(), "SELECT COALESCE(SUM(total_output_tokens),0)" + where) == t.output;
}

bool key_usage_is(ProxyGateway& gw, int64_t key_id, const Totals& t) {
  const std::string where = " FROM api_keys WHERE id=" + std::to_string(key_id);
  return sql_number(gw.db(), "SELECT request_count" + where) == t.requests &&
         sql_number(gw.db(), "SELECT total_input_tokens" + where) == t.input &&
         sql_number(gw.db(), "SELECT total_output_tokens" + where) == t.output;
}

UpstreamAnswer provider_stream(const std::string& text, std::chrono::milliseconds delay) {
  auto answer = UpstreamAnswer::sse(text, event_boundaries(text), delay);
  answer.header("x-request-id", "req-7")
      .header("anthropic-ratelimit-requests-remaining", "41")
      .header("x-provider-note", "passed-through-only")
      .header("set-cookie", "track=1");
  return answer;
}

// The events a translating relay sends a client of `client`'s dialect for the two-piece answer.
void expect_translated_events(ApiProtocol client, const std::vector<ClientEvent>& events) {
  std::vector<std::string> names = event_names(events);
  switch (client) {
    case ApiProtocol::Anthropic:
      EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                 "content_block_delta", "content_block_stop", "message_delta",
                                                 "message_stop"}));
      break;
    case ApiProtocol::OpenAiChat: {
      ASSERT_FALSE(events.empty());
      EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); }));
      EXPECT_EQ(events.back().data, "[DONE]");
      bool stopped = false;
      for (const auto& e : events) stopped = stopped || e.data.find("\"finish_reason\":\"stop\"") != std::string::npos;
      EXPECT_TRUE(stopped);
      break;
    }
    case ApiProtocol::OpenAiResponses: {
      // Events of this dialect are told apart by the "type" of their data.
      std::vector<std::string> types = event_types(events);
      ASSERT_GE(types.size(), 2u);
      EXPECT_EQ(types.front(), "response.created");
      EXPECT_EQ(types[types.size() - 2], "response.completed");
      EXPECT_EQ(types.back(), "[DONE]");
      EXPECT_EQ(std::count(types.begin(), types.end(), "response.output_text.delta"), 2);
      break;
    }
  }
  EXPECT_EQ(answer_text(client, events), "Hello world");
}

// Which event of stream_of(protocol) is the first to carry model output.
std::size_t first_output_event(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::Anthropic:
      return 2;  // after message_start and the text block's start
    case ApiProtocol::OpenAiChat:
      return 0;
    case ApiProtocol::OpenAiResponses:
      return 2;  // after response.created and the message item
  }
  return 0;
}

class StreamedPairs : public ::testing::TestWithParam<bool> {};

TEST_P(StreamedPairs, EachDialectPairStreamsAndIsAccountedOnce) {
  const bool http2 = GetParam();
  ProxyGateway gw(three_providers);
  gw.state().profiler_active->store(1);
  constexpr auto kDelay = 10ms;

  std::map<std::string, Totals> daily;
  Totals key;
  std::size_t n = 0;
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair_name(pair));
    const bool pass_through = pair.client == pair.upstream;
    const std::string stream = stream_of(pair.upstream);
    const std::size_t pieces = event_boundaries(stream).size() + 1;
    const std::string session = fmt::format("stream-session-{}-{}", n, http2);
    gw.fake().push(provider_stream(stream, kDelay));
    const std::uint64_t egress_before = gw.state().network_egress_bytes->load();

    auto res = gw.post(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)),
                       {"x-session-id: " + session}, http2);
    ++n;
    ASSERT_EQ(res.status, 200) << res.body << res.error;
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.http_version, http2 ? 2 : 11);
    ASSERT_TRUE(gw.fake().wait_for_requests(n));
    EXPECT_EQ(gw.fake().requests()[n - 1].target, path_of(pair.upstream));

    // Head and events.
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    EXPECT_EQ(res.header("cache-control"), "no-cache");
    EXPECT_EQ(header_count(res, "cache-control"), 1u);
    EXPECT_EQ(res.header("x-request-id"), "req-7");
    EXPECT_EQ(res.header("anthropic-ratelimit-requests-remaining"), "41");
    EXPECT_FALSE(res.header("set-cookie"));
    if (pass_through) {
      EXPECT_EQ(res.header("x-provider-note"), "passed-through-only");
      // A Chat client that did not ask for usage is not sent the usage-only chunk.
      EXPECT_EQ(res.body, pair.client == ApiProtocol::OpenAiChat ? without_usage_chunk(stream) : stream);
    } else {
      EXPECT_FALSE(res.header("x-provider-note"));
      expect_translated_events(pair.client, parse_events(res.body));
    }

    // The row.
    Logged logged = wait_for_row(gw, n);
    // Egress is what the client was sent: the provider's bytes, or the translated events.
    EXPECT_EQ(gw.state().network_egress_bytes->load() - egress_before, res.body.size());
    const auto& row = logged.row;
    EXPECT_EQ(row.status_code, 200);
    EXPECT_TRUE(row.stream);
    EXPECT_EQ(row.endpoint, endpoint_of(pair.client));
    EXPECT_EQ(row.model, model_for(pair.upstream));
    EXPECT_FALSE(row.error);
    EXPECT_FALSE(row.error_source);
    EXPECT_EQ(row.input_tokens, input_tokens_of(pair.upstream));
    EXPECT_EQ(row.output_tokens, kOutputTokens);
    ASSERT_TRUE(row.ttft_ms && row.latency_ms);
    EXPECT_GE(*row.ttft_ms, 0);
    EXPECT_LE(*row.ttft_ms, *row.latency_ms);
    // The fake waits before every piece (one event each), so a latency taken at the end of the
    // stream cannot be shorter than all those waits together, nor a first-token time taken at
    // the first event with output than the waits up to it (the opening events carry none).
    EXPECT_GE(*row.latency_ms, static_cast<int64_t>(pieces * kDelay.count()));
    EXPECT_GE(*row.ttft_ms, static_cast<int64_t>((first_output_event(pair.upstream) + 1) * kDelay.count()));
    EXPECT_EQ(row.tpot_ms, road::time_per_output_token(*row.latency_ms, row.ttft_ms, kOutputTokens));

    // The payloads: the client's stream materialised; the provider's only when it differs.
    ASSERT_TRUE(logged.payload);
    const auto& payload = *logged.payload;
    EXPECT_TRUE(payload.client_request);
    ASSERT_TRUE(payload.client_response);
    EXPECT_EQ(stored_text(pair.client, *payload.client_response), "Hello world") << *payload.client_response;
    if (pass_through) {
      EXPECT_FALSE(payload.upstream_response);
    } else {
      ASSERT_TRUE(payload.upstream_response);
      EXPECT_EQ(stored_text(pair.upstream, *payload.upstream_response), "Hello world");
    }

    // Daily metrics, key usage and the profiler turn.
    Totals& day = daily[endpoint_of(pair.client)];
    day.requests += 1;
    day.input += input_tokens_of(pair.upstream);
    day.output += kOutputTokens;
    key.requests += 1;
    key.input += input_tokens_of(pair.upstream);
    key.output += kOutputTokens;
    EXPECT_TRUE(wait_until([&] { return daily_metrics_are(gw, endpoint_of(pair.client), day); }));
    ASSERT_TRUE(row.api_key_id);
    EXPECT_TRUE(wait_until([&] { return key_usage_is(gw, *row.api_key_id, key); }));

    std::optional<profiler::ProfilerSessionDetail> detail;
    EXPECT_TRUE(wait_until([&] {
      auto found = profiler::get_profiler_session_detail(gw.db(), proxy::profiler_session_id_for(session));
      if (!found || !*found || (*found)->records.empty()) return false;
      detail = std::move(**found);
      return true;
    }));
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->records.size(), 1u);
    const auto& turn = detail->records[0];
    EXPECT_EQ(turn.log_id, row.id);
    EXPECT_EQ(turn.session_id, session);
    EXPECT_TRUE(turn.stream);
    EXPECT_EQ(turn.status_code, 200);
    EXPECT_EQ(turn.input_tokens, input_tokens_of(pair.upstream));
    EXPECT_EQ(turn.output_tokens, kOutputTokens);
    EXPECT_EQ(turn.latency_ms, row.latency_ms);
    EXPECT_EQ(turn.ttft_ms, row.ttft_ms);
    EXPECT_EQ(turn.tpot_ms, row.tpot_ms);
    EXPECT_FALSE(turn.error);
    EXPECT_EQ(turn.client_response, payload.client_response);
  }
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

INSTANTIATE_TEST_SUITE_P(Http, StreamedPairs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

// The provider holds the rest of its stream until the client has seen the first piece: a
// relay that buffered the answer would never deliver that piece, and the request would hang
// until the fetch gives up.
class StreamedAsItArrives : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// An Anthropic client's dialect pair, translated from Chat or relayed as it is.
DialectPair anthropic_client_pair(bool translated) {
  return translated ? DialectPair{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat}
                    : DialectPair{ApiProtocol::Anthropic, ApiProtocol::Anthropic};
}

// Queues the provider's stream of `upstream`, event by event, held before event `hold`
// until the test releases the fake.
std::string push_held_stream(ProxyGateway& gw, ApiProtocol upstream, std::size_t hold) {
  const std::string stream = stream_of(upstream);
  auto answer = UpstreamAnswer::sse(stream, event_boundaries(stream));
  answer.hold_before = hold;
  gw.fake().push(answer);
  return stream;
}

TEST_P(StreamedAsItArrives, FirstPieceReachesTheClientBeforeTheProviderSendsMore) {
  const auto [http2, translated] = GetParam();
  const DialectPair pair = anthropic_client_pair(translated);
  ProxyGateway gw(three_providers);
  const std::string stream = push_held_stream(gw, pair.upstream, 1);

  std::vector<std::string> pieces;
  auto request = gw.request(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)), {}, http2);
  request.timeout = 20s;
  request.on_chunk = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    if (pieces.size() == 1) gw.fake().release();
    return true;
  };
  auto res = testkit::fetch(request);
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.error, "");
  ASSERT_GE(pieces.size(), 2u);
  std::string body;
  for (const auto& p : pieces) body += p;
  if (translated) {
    // The first Chat chunk already gives the opening events and the first text.
    EXPECT_NE(pieces.front().find("event: message_start"), std::string::npos) << pieces.front();
    EXPECT_EQ(pieces.front().find("\" world\""), std::string::npos) << pieces.front();
    expect_translated_events(pair.client, parse_events(body));
  } else {
    EXPECT_EQ(pieces.front(), stream.substr(0, event_boundaries(stream).front()));
    EXPECT_EQ(body, stream);
  }
  EXPECT_EQ(wait_for_row(gw, 1).row.status_code, 200);
}

INSTANTIATE_TEST_SUITE_P(Http, StreamedAsItArrives,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true)),
                         combination_name);

// The provider sends its head and holds its first event: the client has the reply's head
// meanwhile, relayed or translated (the head, kept to leave with the first chunk, goes alone
// as soon as the relay has to wait for the provider), and the events follow once released.
TEST(StreamedHead, ReachesTheClientWhileTheProviderHoldsItsFirstEvent) {
  for (const bool translated : {false, true}) {
    SCOPED_TRACE(translated ? "translated" : "relayed");
    const DialectPair pair = anthropic_client_pair(translated);
    ProxyGateway gw(three_providers);
    push_held_stream(gw, pair.upstream, 0);

    const std::string url = gw.gateway().url("/");
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    const std::string body = util::dump_json(stream_request(pair.client, model_for(pair.upstream)));
    testkit::RawConnection conn(port);
    conn.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          path_of(pair.client), body.size(), body));
    const std::string head = conn.read_until("\r\n\r\n", 20s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("event: message_start"), std::string::npos) << head;
    gw.fake().release();
    const std::string rest = conn.read_until("\r\n0\r\n\r\n", 20s);
    EXPECT_NE((head + rest).find("event: message_start"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
    EXPECT_EQ(wait_for_row(gw, 1).row.status_code, 200);
  }
}

// A provider connection that breaks after its terminal event has delivered the whole answer:
// the client's stream ends cleanly and the request is a success. One that breaks before it
// aborts the client's reply and is logged as the provider's failure.
class StreamCuts : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(StreamCuts, AfterTheTerminalEventSucceedsBeforeItFails) {
  const auto [http2, translated] = GetParam();
  // A Chat stream that reports usage from its first chunk on, so a broken one has some.
  const DialectPair pair = translated ? DialectPair{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat}
                                      : DialectPair{ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat};
  ProxyGateway gw(three_providers);
  const std::string stream = chat_stream("Hello", " world", true);
  const auto request = stream_request(pair.client, model_for(pair.upstream));

  // Whole stream, then the connection drops instead of ending the body.
  gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)).cut_at(stream.size()));
  auto whole = gw.post(path_of(pair.client), request, {}, http2);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.error, "");
  if (translated) {
    expect_translated_events(pair.client, parse_events(whole.body));
  } else {
    EXPECT_EQ(whole.body, without_usage_chunk(stream));
  }
  ASSERT_EQ(gw.fake().wait_for_end(0), testkit::AnswerEnd::cut);
  Logged ok = wait_for_row(gw, 1);
  EXPECT_EQ(ok.row.status_code, 200);
  EXPECT_FALSE(ok.row.error);
  EXPECT_FALSE(ok.row.error_source);
  EXPECT_EQ(ok.row.input_tokens, 11);
  EXPECT_EQ(ok.row.output_tokens, kOutputTokens);

  // Cut in the middle of the second text chunk, before the finish reason.
  const std::size_t cut = event_boundaries(stream)[0] + 20;
  gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)).cut_at(cut));
  std::string received;
  auto broken_request = gw.request(path_of(pair.client), request, {}, http2);
  broken_request.on_chunk = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto broken = testkit::fetch(broken_request);
  EXPECT_NE(broken.error, "") << "the client's reply must be aborted, not ended";
  // Over HTTP/2 the wire carries the head, the data, then the stream reset. The test client
  // (libcurl) drops what reaches it in the same read as the reset: when all three come
  // together it reports only the reset (status 0), and data that comes with the reset is
  // never handed over. Whatever it does hand over must be what an HTTP/1.1 client gets.
  if (!http2 || (broken.status != 0 && !received.empty())) {
    EXPECT_EQ(broken.status, 200);
    if (translated) {
      EXPECT_EQ(received.find("message_stop"), std::string::npos) << received;
      EXPECT_EQ(answer_text(pair.client, parse_events(received)), "Hello");
    } else {
      // Passed to a Chat client that did not ask for usage, events go out whole: the cut one
      // never reaches it.
      EXPECT_EQ(received, stream.substr(0, event_boundaries(stream)[0]));
    }
  }
  Logged failed = wait_for_row(gw, 2, false);
  EXPECT_EQ(failed.row.status_code, 502);
  ASSERT_TRUE(failed.row.error);
  EXPECT_TRUE(failed.row.error->starts_with("upstream stream read failed: ")) << *failed.row.error;
  EXPECT_GT(failed.row.error->size(), std::string_view("upstream stream read failed: ").size());
  EXPECT_EQ(failed.row.error_source, "upstream");
  EXPECT_EQ(failed.row.input_tokens, 11);  // what the stream had reported before it broke
  EXPECT_EQ(failed.row.output_tokens, 1);
  EXPECT_TRUE(failed.row.ttft_ms);
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests(endpoint_of(pair.client)) == 2; }));
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

INSTANTIATE_TEST_SUITE_P(Http, StreamCuts,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true)),
                         combination_name);

// Chinese and emoji whose bytes the provider sends one per network chunk: every character
// split between chunks must reach the client's translated events and both stored captures
// whole, never as U+FFFD; passed-through bytes stay exactly the provider's.
TEST(StreamedText, CharactersSplitBetweenChunksArriveWhole) {
  const std::string first = "你好，世界";
  const std::string second = " 🌍👋🏽 ok";
  ProxyGateway gw(three_providers);
  const DialectPair pairs[] = {{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
                               {ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
                               {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
                               {ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
                               {ApiProtocol::Anthropic, ApiProtocol::Anthropic}};
  std::size_t n = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair_name(pair));
    const bool http2 = n % 2 == 1;
    const std::string stream = stream_of(pair.upstream, first, second);
    // Every byte of a non-ASCII character is a piece of its own, with a pause before it so
    // the gateway reads it on its own.
    std::vector<std::size_t> cuts = event_boundaries(stream);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (static_cast<unsigned char>(stream[i]) >= 0x80) {
        cuts.push_back(i);
        cuts.push_back(i + 1);
      }
    }
    gw.fake().push(UpstreamAnswer::sse(stream, cuts, 1ms));
    auto res = gw.post(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)), {}, http2);
    ++n;
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.body.find(kReplacement), std::string::npos);
    if (pair.client == pair.upstream) {
      EXPECT_EQ(res.body, stream);
    } else {
      EXPECT_EQ(answer_text(pair.client, parse_events(res.body)), first + second);
    }
    Logged logged = wait_for_row(gw, n);
    EXPECT_EQ(logged.row.status_code, 200);
    ASSERT_TRUE(logged.payload && logged.payload->client_response);
    EXPECT_EQ(stored_text(pair.client, *logged.payload->client_response), first + second)
        << *logged.payload->client_response;
    EXPECT_EQ(logged.payload->client_response->find(kReplacement), std::string::npos);
    if (pair.client != pair.upstream) {
      ASSERT_TRUE(logged.payload->upstream_response);
      EXPECT_EQ(stored_text(pair.upstream, *logged.payload->upstream_response), first + second);
      EXPECT_EQ(logged.payload->upstream_response->find(kReplacement), std::string::npos);
    }
  }
}

// A translated stream for a request that named no model carries "unknown-model".
TEST(StreamedText, TranslatorNamesUnknownModelWhenTheRequestHasNone) {
  const DialectPair pairs[] = {{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
                               {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair_name(pair));
    ProxyGateway gw([&](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
      const bool anthropic = pair.upstream == ApiProtocol::Anthropic;
      c.providers.push_back(fake_provider(fake, anthropic ? "anth" : "chat", anthropic ? "anthropic" : "openai",
                                          {model_for(pair.upstream)}));
      c.enable_routing_fallback = true;
    });
    const std::string stream = stream_of(pair.upstream);
    gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)));
    auto res = gw.post(path_of(pair.client), stream_request(pair.client, ""));
    ASSERT_EQ(res.status, 200) << res.body;
    auto events = parse_events(res.body);
    ASSERT_FALSE(events.empty());
    auto first = util::parse_json(events.front().data);
    ASSERT_TRUE(first) << events.front().data;
    if (pair.client == ApiProtocol::Anthropic) {
      EXPECT_EQ((*first)["message"]["model"], "unknown-model");
    } else {
      EXPECT_EQ((*first)["model"], "unknown-model");
    }
    Logged logged = wait_for_row(gw, 1);
    EXPECT_EQ(logged.row.status_code, 200);
    EXPECT_FALSE(logged.row.client_model);
    EXPECT_EQ(logged.row.model, model_for(pair.upstream));
  }
}

// A Responses client's custom (free-text) tool called by an Anthropic provider, which calls it
// with an {input} object: the client gets a custom tool call carrying that text, streamed and
// whole, since the road hands the request's custom tool names to the translation.
TEST(StreamedText, CustomToolCallsReachAResponsesClientAsSuch) {
  const std::string patch = "*** Begin Patch\n*** End Patch";
  const std::string input_json = util::dump_json(util::Json{{"input", patch}});
  std::string escaped = util::dump_json(util::Json(input_json));
  const std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_ct\",\"usage\":{\"input_tokens\":5}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"tool_use\",\"id\":\"toolu_ct\",\"name\":\"apply_patch\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"input_json_delta\",\"partial_json\":" + escaped + "}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":7}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const util::Json whole = {{"id", "msg_ct"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                            {"content", util::Json::array({{{"type", "tool_use"}, {"id", "toolu_ct"},
                                                            {"name", "apply_patch"}, {"input", {{"input", patch}}}}})},
                            {"stop_reason", "tool_use"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}};
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    ProxyGateway gw(three_providers);
    gw.fake().push(streamed ? UpstreamAnswer::sse(stream, event_boundaries(stream))
                            : UpstreamAnswer::json(200, util::dump_json(whole)));
    util::Json body = stream_request(ApiProtocol::OpenAiResponses, "claude-test");
    body["stream"] = streamed;
    body["tools"] = util::Json::array({{{"type", "custom"}, {"name", "apply_patch"}, {"description", "Edit files"}},
                                       {{"type", "function"}, {"name", "shell"}, {"parameters", {{"type", "object"}}}}});
    auto res = gw.post(path_of(ApiProtocol::OpenAiResponses), body);
    ASSERT_EQ(res.status, 200) << res.body;
    util::Json reply;
    if (streamed) {
      for (const auto& event : parse_events(res.body)) {
        auto value = util::parse_json(event.data);
        if (value && value->value("type", "") == "response.completed") reply = (*value)["response"];
      }
    } else {
      reply = util::Json::parse(res.body);
    }
    ASSERT_TRUE(reply.contains("output")) << res.body;
    ASSERT_EQ(reply["output"].size(), 1u) << res.body;
    const util::Json& call = reply["output"][0];
    EXPECT_EQ(call["type"], "custom_tool_call");
    EXPECT_EQ(call["name"], "apply_patch");
    EXPECT_EQ(call["call_id"], "toolu_ct");
    EXPECT_EQ(call["input"], patch);
  }
}

// A Responses provider that streams nothing of its reasoning and sends its items only in
// response.completed, none of them with an id: an Anthropic client gets each reasoning item
// as its own thinking block with its text and signature (the signature carries the reasoning
// back to the provider on the next turn), then the answer.
TEST(StreamedText, ReasoningItemsSentOnlyWhenCompleteEachBecomeAThinkingBlock) {
  util::Json output = util::Json::array();
  for (int n : {1, 2}) {
    output.push_back({{"type", "reasoning"},
                      {"summary", util::Json::array({{{"type", "summary_text"}, {"text", fmt::format("Step {}.", n)}}})},
                      {"encrypted_content", fmt::format("enc-{}", n)}});
  }
  output.push_back({{"type", "message"},
                    {"role", "assistant"},
                    {"content", util::Json::array({{{"type", "output_text"}, {"text", "Done."}}})}});
  const util::Json completed = {
      {"type", "response.completed"},
      {"response", {{"id", "resp_r2"}, {"status", "completed"}, {"output", output},
                    {"usage", {{"input_tokens", 13}, {"output_tokens", 9}}}}}};
  const std::string stream =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_r2\"}}\n\n"
      "event: response.completed\ndata: " + util::dump_json(completed) + "\n\n";
  ProxyGateway gw(three_providers);
  gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)));
  auto res = gw.post(path_of(ApiProtocol::Anthropic), stream_request(ApiProtocol::Anthropic, "gpt-resp"));
  ASSERT_EQ(res.status, 200) << res.body;

  std::vector<util::Json> blocks;  // each block's start with its deltas' texts and signature
  for (const auto& event : parse_events(res.body)) {
    auto value = util::parse_json(event.data);
    ASSERT_TRUE(value) << event.data;
    if (event.name == "content_block_start") blocks.push_back({{"type", (*value)["content_block"]["type"]}});
    if (event.name != "content_block_delta") continue;
    ASSERT_FALSE(blocks.empty());
    for (const char* key : {"thinking", "signature", "text"}) {
      if ((*value)["delta"].contains(key)) {
        blocks.back()[key] = blocks.back().value(key, "") + (*value)["delta"][key].get<std::string>();
      }
    }
  }
  EXPECT_EQ(util::Json(blocks), util::Json::parse(R"([
      {"type":"thinking","thinking":"Step 1.","signature":"enc-1"},
      {"type":"thinking","thinking":"Step 2.","signature":"enc-2"},
      {"type":"text","text":"Done."}])"));
  Logged logged = wait_for_row(gw, 1);
  EXPECT_EQ(logged.row.status_code, 200);
  EXPECT_EQ(logged.row.output_tokens, 9);
}

// A client that gives up while the provider has sent its head but no event yet: the relay is
// dropped at once, the provider's connection closed, and the request accounted as the
// client's 499 with nothing seen.
TEST(StreamedText, ClientLeavingDuringAProviderPauseDropsTheRelay) {
  ProxyGateway gw(three_providers);
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "http1");
    const std::size_t n = http2 ? 2 : 1;
    gw.fake().push(UpstreamAnswer::head_then_silence());
    auto request = gw.request(path_of(ApiProtocol::Anthropic),
                              stream_request(ApiProtocol::Anthropic, model_for(ApiProtocol::OpenAiChat)), {}, http2);
    request.timeout = 300ms;  // the client's patience, not a measurement
    auto res = testkit::fetch(request);
    EXPECT_NE(res.error, "");
    EXPECT_EQ(gw.fake().wait_for_end(n - 1, 1s), testkit::AnswerEnd::client_left);
    Logged logged = wait_for_row(gw, n, false);
    EXPECT_EQ(logged.row.status_code, 499);
    EXPECT_EQ(logged.row.error, "stream terminated before completion");
    EXPECT_EQ(logged.row.error_source, "client");
    EXPECT_FALSE(logged.row.ttft_ms);
    EXPECT_FALSE(logged.row.tpot_ms);
    EXPECT_EQ(logged.row.output_tokens, 0);
  }
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests("anthropic") == 2; }));
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

// With response storing off the stream keeps no captures: no response payload is written and
// the profiler turn has no client response. Without a session the profiler records nothing,
// while the row is completed as usual.
TEST(StreamedText, StoringOffKeepsNoCapturesAndNoSessionNoTurn) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    three_providers(c, fake);
    c.store_response_payloads = false;
  });
  gw.state().profiler_active->store(1);
  const DialectPair pair{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat};
  const std::string stream = stream_of(pair.upstream);
  const std::string session = "storing-off-session";
  for (int i = 0; i < 2; ++i) gw.fake().push(UpstreamAnswer::sse(stream, event_boundaries(stream)));

  auto with_session = gw.post(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)),
                              {"x-session-id: " + session});
  ASSERT_EQ(with_session.status, 200);
  Logged first = wait_for_row(gw, 1, false);
  EXPECT_EQ(first.row.status_code, 200);
  std::optional<profiler::ProfilerRecord> turn;
  EXPECT_TRUE(wait_until([&] {
    auto found = profiler::get_profiler_session_detail(gw.db(), proxy::profiler_session_id_for(session));
    if (!found || !*found || (*found)->records.empty()) return false;
    turn = (*found)->records.front();
    return true;
  }));
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->client_request);  // requests are still stored
  EXPECT_FALSE(turn->client_response);
  ASSERT_TRUE(first.payload);
  EXPECT_TRUE(first.payload->client_request);
  EXPECT_FALSE(first.payload->client_response);
  EXPECT_FALSE(first.payload->upstream_response);

  auto without_session =
      gw.post(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)));
  ASSERT_EQ(without_session.status, 200);
  Logged second = wait_for_row(gw, 2, false);
  EXPECT_EQ(second.row.status_code, 200);
  EXPECT_EQ(second.row.output_tokens, kOutputTokens);
  // A finished stream is accounted before its body ends, so once the client has the whole
  // reply no turn can still be on its way.
  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM profiler_records"), 1);
}

// A streaming request the provider refuses is answered whole, in the client's dialect, and
// accounted at once by the road as the provider's error; nothing stays in flight once the
// reply is out.
TEST(StreamedText, RefusedStreamIsRelayedWholeAndAccountedOnce) {
  ProxyGateway gw(three_providers);
  const DialectPair pairs[] = {{ApiProtocol::Anthropic, ApiProtocol::Anthropic},
                               {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
                               {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic}};
  std::size_t n = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair_name(pair));
    gw.fake().push(pair.upstream == ApiProtocol::Anthropic
                       ? UpstreamAnswer::anthropic_error(429, "rate_limit_error", "slow down")
                       : UpstreamAnswer::openai_error(429, "rate_limit_exceeded", "slow down"));
    auto res = gw.post(path_of(pair.client), stream_request(pair.client, model_for(pair.upstream)));
    ++n;
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header("content-type"), "application/json");
    auto body = util::parse_json(res.body);
    ASSERT_TRUE(body) << res.body;
    EXPECT_NE(res.body.find("slow down"), std::string::npos) << res.body;
    if (pair.client == ApiProtocol::Anthropic) {
      EXPECT_EQ((*body)["type"], "error") << res.body;
    } else {
      EXPECT_TRUE((*body)["error"].is_object()) << res.body;
    }
    EXPECT_TRUE(activity_idle(gw.state()));
    Logged logged = wait_for_row(gw, n);
    EXPECT_EQ(logged.row.status_code, 429);
    EXPECT_EQ(logged.row.error_source, "upstream");
    EXPECT_FALSE(logged.row.ttft_ms);
    EXPECT_EQ(logged.payload->client_response, res.body);
  }
  EXPECT_EQ(all_logs(gw.db()).size(), n);
}

TEST(TimePerOutputToken, RoundsToHundredthsAndNeedsTokensAndAFirstToken) {
  using road::time_per_output_token;
  EXPECT_EQ(time_per_output_token(1500, 300, 7), 171.43);
  EXPECT_EQ(time_per_output_token(1001, 1000, 8), 0.13);  // 0.125 rounds half away from zero
  EXPECT_EQ(time_per_output_token(1000, 0, 1), 1000.0);
  EXPECT_EQ(time_per_output_token(1500, 300, 0), std::nullopt);
  EXPECT_EQ(time_per_output_token(1500, std::nullopt, 7), std::nullopt);
  EXPECT_EQ(time_per_output_token(300, 1500, 7), 0.0);  // first token after the recorded end
}

}  // namespace
