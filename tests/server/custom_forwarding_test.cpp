// Custom endpoints on the whole proxy road with a fake provider: model calls whole and
// streamed under the custom id (routing, log rows, daily metrics, byte and activity counters),
// the query on to the provider, clients leaving mid-stream, and an endpoint switched off while
// requests on it are still running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "proxy_fixture.h"

namespace {

using namespace proxy_test;

const std::string kChatStream = testkit::read_file(stream_file("team_chat"));
const std::string kResponsesStream = testkit::read_file(stream_file("team_responses"));

// "team-a" (openai-auto at "team-a") routes through its own entry of endpointRouting to the
// provider's "team-model"; the built-in "openai" endpoint would pick "gpt-test".
ProxyGateway team_gateway() {
  return ProxyGateway([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "up", "openai", {"gpt-test", "team-model"}));
    config::EndpointRoutingConfig team;
    team.defaults.completion = "up:team-model";
    c.endpoint_routing["team-a"] = team;
    config::CustomEndpointConfig endpoint;
    endpoint.id = "team-a";
    endpoint.paths = {{"team-a", "openai-auto"}};
    c.custom_endpoints.push_back(endpoint);
  });
}

util::Json responses_request(bool stream) {
  return util::Json{{"model", "anything"}, {"stream", stream}, {"input", "hi"}};
}

std::uint64_t counted(const std::shared_ptr<Guarded<CountMap>>& map, const std::string& endpoint) {
  std::lock_guard lock(map->mutex);
  auto it = map->map.find(endpoint);
  return it == map->map.end() ? 0 : it->second;
}

bool activity_idle(const AppState& state) {
  std::lock_guard lock(state.active_requests_by_endpoint->mutex);
  return state.active_requests->load() == 0 && state.active_requests_by_endpoint->map.empty();
}

TEST(CustomForwarding, TeamEndpointServesChatAndResponsesWholeAndStreamed) {
  auto gw = team_gateway();
  auto& fake = gw.fake();
  fake.push(UpstreamAnswer::openai_chat("Hello", "team-model"));
  fake.push(UpstreamAnswer::sse(kChatStream, {20, 21, 150}));
  fake.push(UpstreamAnswer::openai_responses("Hello", "team-model"));
  fake.push(UpstreamAnswer::sse(kResponsesStream, {40}));

  std::vector<FetchResponse> replies;
  replies.push_back(gw.post("/team-a/v1/chat/completions?beta=true", chat_body("anything", false)));
  replies.push_back(gw.post("/team-a/v1/chat/completions", chat_body("anything", true)));
  replies.push_back(gw.post("/team-a/v1/responses", responses_request(false)));
  replies.push_back(gw.post("/team-a/v1/responses", responses_request(true)));
  for (const auto& r : replies) ASSERT_EQ(r.status, 200) << r.body;

  auto whole_chat = util::parse_json(replies[0].body);
  ASSERT_TRUE(whole_chat);
  EXPECT_EQ((*whole_chat)["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(replies[1].header("content-type"), "text/event-stream");
  // Same dialect: relayed as it came, but for the usage-only chunk the client did not ask for.
  std::string relayed_chat = kChatStream;
  const std::size_t usage_at = relayed_chat.find("\"choices\":[]");
  ASSERT_NE(usage_at, std::string::npos);
  const std::size_t usage_start = relayed_chat.rfind("data: ", usage_at);
  relayed_chat.erase(usage_start, relayed_chat.find("\n\n", usage_at) + 2 - usage_start);
  EXPECT_EQ(replies[1].body, relayed_chat);
  auto whole_responses = util::parse_json(replies[2].body);
  ASSERT_TRUE(whole_responses);
  EXPECT_EQ((*whole_responses)["object"], "response");
  EXPECT_EQ(replies[3].body, kResponsesStream);

  // The provider saw each call in the client's dialect, routed by the team's own entry, and
  // the query of the first one.
  ASSERT_TRUE(fake.wait_for_requests(4));
  auto seen = fake.requests();
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?beta=true");
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[2].target, "/v1/responses");
  EXPECT_EQ(seen[3].target, "/v1/responses");
  for (const auto& request : seen) {
    auto body = util::parse_json(request.body);
    ASSERT_TRUE(body) << request.body;
    EXPECT_EQ((*body)["model"], "team-model") << request.target;
  }

  auto logs = gw.completed_logs(4);
  ASSERT_EQ(logs.size(), 4u);
  for (const auto& log : logs) {
    EXPECT_EQ(log.row.endpoint, "team-a");
    EXPECT_EQ(log.row.status_code, 200);
    EXPECT_EQ(log.row.provider, "up");
    EXPECT_EQ(log.row.model, "team-model");
    EXPECT_FALSE(log.row.error);
  }
  EXPECT_EQ(logs[1].row.input_tokens, 11);
  EXPECT_EQ(logs[1].row.output_tokens, 2);
  EXPECT_EQ(logs[3].row.output_tokens, 1);
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests("team-a") == 4; }));
  EXPECT_EQ(gw.daily_requests("openai"), 0);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));

  // Bytes: every client body in, every reply body out, all under "team-a".
  std::uint64_t in = 0;
  for (bool stream : {false, true}) in += util::dump_json(chat_body("anything", stream)).size();
  for (bool stream : {false, true}) in += util::dump_json(responses_request(stream)).size();
  std::uint64_t out = 0;
  for (const auto& r : replies) out += r.body.size();
  EXPECT_EQ(counted(gw.state().network_ingress_by_endpoint, "team-a"), in);
  EXPECT_TRUE(wait_until([&] { return counted(gw.state().network_egress_by_endpoint, "team-a") == out; }));
  EXPECT_EQ(counted(gw.state().network_ingress_by_endpoint, "openai"), 0u);
}

// A client that leaves after the first piece of a stream that never ends: each of 50 trials
// leaves one completed row under the custom id, and the activity counters fall back to 0.
// Disabled until the streamed relay notices a client that left while a piece was being
// written: the cancellation lands between two waits, the next read of the silent provider
// never ends, and the request stays in flight with its row open (about one trial in 250).
TEST(CustomForwarding, ClientLeavingMidStreamIsAccountedEveryTime) {
  auto gw = team_gateway();
  const std::string first_event = kChatStream.substr(0, kChatStream.find("\n\n") + 2);
  gw.fake().set_default(UpstreamAnswer::sse(first_event).then_silence());
  constexpr std::size_t kTrials = 50;
  for (std::size_t trial = 0; trial < kTrials; ++trial) {
    FetchRequest request{.url = gw.gateway().url("/team-a/v1/chat/completions"),
                         .method = "POST",
                         .body = util::dump_json(chat_body("anything", true)),
                         .headers = {"Content-Type: application/json"}};
    request.on_chunk = [](std::string_view) { return false; };
    auto reply = fetch(request);
    ASSERT_TRUE(wait_until([&] {
      return sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs WHERE status_code IS NOT NULL") ==
             static_cast<int64_t>(trial + 1);
    })) << "trial " << trial << ": status " << reply.status << ", in flight " << gw.in_flight();
  }
  auto logs = gw.completed_logs(kTrials);
  ASSERT_EQ(logs.size(), kTrials);
  for (const auto& log : logs) {
    EXPECT_EQ(log.row.endpoint, "team-a");
    EXPECT_EQ(log.row.status_code, 499);
    EXPECT_EQ(log.row.error_source, "client");
  }
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests("team-a") == static_cast<int64_t>(kTrials); }));
}

// Requests already running when their endpoint is switched off complete and are accounted;
// the next one finds no endpoint.
TEST(CustomForwarding, EndpointSwitchedOffWhileRequestsRun) {
  auto gw = team_gateway();
  UpstreamAnswer held = UpstreamAnswer::openai_chat("Hello", "team-model");
  held.hold_before = 0;
  gw.fake().set_default(held);
  constexpr std::size_t kRequests = 50;
  std::atomic<std::size_t> ok{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      if (gw.post("/team-a/v1/chat/completions", chat_body("anything", false)).status == 200) ++ok;
    });
  }
  ASSERT_TRUE(gw.fake().wait_for_requests(kRequests, 30s));

  auto config = config_snapshot(gw.state());
  config.custom_endpoints[0].enabled = false;
  ASSERT_TRUE(replace_config(gw.state(), config));
  auto late = gw.post("/team-a/v1/chat/completions", chat_body("anything", false));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, "not found");

  gw.fake().release();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  auto logs = gw.completed_logs(kRequests);
  ASSERT_EQ(logs.size(), kRequests);
  for (const auto& log : logs) {
    EXPECT_EQ(log.row.endpoint, "team-a");
    EXPECT_EQ(log.row.status_code, 200);
  }
  EXPECT_EQ(gw.fake().request_count(), kRequests);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests("team-a") == static_cast<int64_t>(kRequests); }));
}

}  // namespace
