// Streamed replies that end badly, many times over: a client that hangs up mid-stream while
// the provider holds the rest, and a provider whose connection breaks before its terminal
// event. Every trial must leave exactly one completed row with the right status, the day's
// metrics must count every trial, nothing may stay counted as in flight, and a departed
// client must close the provider's connection at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "proxy_fixture.h"
#include "proxy_stream_support.h"

namespace {

using namespace proxy_test;
using namespace proxy_stream_test;

// Each trial is one streamed request of a few milliseconds; the four combinations of each
// test run this many.
constexpr std::size_t kTrials = 200;

// Plain: a Chat Completions stream passed through. Translated: the same stream translated for
// an Anthropic client. The provider reports usage from its first chunk on, so a stream cut
// short still has usage to account.
DialectPair route_for(bool translated) {
  return translated ? DialectPair{ApiProtocol::Anthropic, ApiProtocol::OpenAiChat}
                    : DialectPair{ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat};
}

const std::string kStream = chat_stream("Hello", " world", true);

// The day's metrics count every trial on `endpoint`, and nothing is left in flight.
void expect_every_trial_counted(ProxyGateway& gw, const std::string& endpoint) {
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests(endpoint) == static_cast<int64_t>(kTrials); }))
      << gw.daily_requests(endpoint);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

class ClientLeavesMidStream : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ClientLeavesMidStream, EveryTrialIsAccountedOnceAs499AndClosesTheProvider) {
  const auto [http2, translated] = GetParam();
  const DialectPair route = route_for(translated);
  ProxyGateway gw(three_providers);
  // The first chunk, with text and usage, then the provider says nothing more until the
  // gateway hangs up.
  const std::string opening = kStream.substr(0, event_boundaries(kStream)[0]);
  const auto body = stream_request(route.client, model_for(route.upstream));

  for (std::size_t trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    gw.fake().push(UpstreamAnswer::sse(opening).then_silence());
    std::size_t pieces = 0;
    auto request = gw.request(path_of(route.client), body, {}, http2);
    request.timeout = 10s;
    request.on_chunk = [&](std::string_view) {
      ++pieces;
      return false;  // hang up on the first piece
    };
    auto res = testkit::fetch(request);
    ASSERT_EQ(res.status, 200) << res.error;
    ASSERT_EQ(pieces, 1u);
    ASSERT_EQ(gw.fake().wait_for_end(trial, 1s), testkit::AnswerEnd::client_left)
        << "the provider's connection stayed open after the client left";
  }

  auto logs = gw.completed_logs(kTrials);
  ASSERT_EQ(logs.size(), kTrials);
  for (const auto& logged : logs) {
    SCOPED_TRACE(fmt::format("row {}", logged.row.id));
    EXPECT_EQ(logged.row.status_code, 499);
    EXPECT_EQ(logged.row.error, "stream terminated before completion");
    EXPECT_EQ(logged.row.error_source, "client");
    EXPECT_EQ(logged.row.input_tokens, 11);  // usage seen before the client left
    EXPECT_EQ(logged.row.output_tokens, 1);
    EXPECT_TRUE(logged.row.ttft_ms);
    EXPECT_TRUE(logged.row.latency_ms);
  }
  expect_every_trial_counted(gw, endpoint_of(route.client));
}

INSTANTIATE_TEST_SUITE_P(Http, ClientLeavesMidStream,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true)),
                         combination_name);

// The same departures, eight clients at a time (half over HTTP/1.1, half over h2c, plain and
// translated mixed), so finalisers, guards and cancelled transfers overlap.
TEST(ClientsLeaveTogether, EveryTrialIsAccountedOnceAndNothingStaysOpen) {
  constexpr std::size_t kClients = 8;
  ProxyGateway gw(three_providers);
  const std::string opening = kStream.substr(0, event_boundaries(kStream)[0]);
  for (std::size_t i = 0; i < kTrials; ++i) gw.fake().push(UpstreamAnswer::sse(opening).then_silence());

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left_on_first_piece{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const bool http2 = c % 2 == 1;
      const DialectPair route = route_for(c % 4 >= 2);
      const auto body = stream_request(route.client, model_for(route.upstream));
      while (next.fetch_add(1) < kTrials) {
        std::size_t pieces = 0;
        auto request = gw.request(path_of(route.client), body, {}, http2);
        request.timeout = 10s;
        request.on_chunk = [&](std::string_view) {
          ++pieces;
          return false;
        };
        auto res = testkit::fetch(request);
        if (res.status == 200 && pieces == 1) ++left_on_first_piece;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(left_on_first_piece.load(), kTrials);

  for (std::size_t i = 0; i < kTrials; ++i) {
    ASSERT_EQ(gw.fake().wait_for_end(i, 1s), testkit::AnswerEnd::client_left) << "answer " << i;
  }
  auto logs = gw.completed_logs(kTrials);
  ASSERT_EQ(logs.size(), kTrials);
  for (const auto& logged : logs) {
    EXPECT_EQ(logged.row.status_code, 499);
    EXPECT_EQ(logged.row.error_source, "client");
  }
  EXPECT_TRUE(wait_until([&] {
    return gw.daily_requests("anthropic") + gw.daily_requests("openai") == static_cast<int64_t>(kTrials);
  }));
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

class ProviderBreaksMidStream : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ProviderBreaksMidStream, EveryTrialIsAccountedOnceAs502FromTheProvider) {
  const auto [http2, translated] = GetParam();
  const DialectPair route = route_for(translated);
  ProxyGateway gw(three_providers);
  // Inside the chunk with the finish reason: output and usage seen, no terminal event.
  const std::size_t cut = event_boundaries(kStream)[1] + 10;
  const auto body = stream_request(route.client, model_for(route.upstream));

  for (std::size_t trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    gw.fake().push(UpstreamAnswer::sse(kStream, event_boundaries(kStream)).cut_at(cut));
    auto res = gw.post(path_of(route.client), body, {}, http2);
    // Over HTTP/2 the wire carries the head, the data, then the stream reset; when all three
    // reach the test client in one read, libcurl sometimes reports only the reset (status 0).
    if (!http2 || res.status != 0) {
      ASSERT_EQ(res.status, 200) << res.error;
    }
    ASSERT_NE(res.error, "") << "the client's reply must be aborted";
  }

  auto logs = gw.completed_logs(kTrials);
  ASSERT_EQ(logs.size(), kTrials);
  for (const auto& logged : logs) {
    SCOPED_TRACE(fmt::format("row {}", logged.row.id));
    EXPECT_EQ(logged.row.status_code, 502);
    ASSERT_TRUE(logged.row.error);
    EXPECT_TRUE(logged.row.error->starts_with("upstream stream read failed: ")) << *logged.row.error;
    EXPECT_EQ(logged.row.error_source, "upstream");
    EXPECT_EQ(logged.row.input_tokens, 11);
    EXPECT_EQ(logged.row.output_tokens, 1);
    EXPECT_TRUE(logged.row.ttft_ms);
  }
  expect_every_trial_counted(gw, endpoint_of(route.client));
}

INSTANTIATE_TEST_SUITE_P(Http, ProviderBreaksMidStream,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true)),
                         combination_name);

}  // namespace
