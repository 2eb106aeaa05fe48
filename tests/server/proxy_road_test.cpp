// The proxy road end to end on the real server with a fake provider: a request of each kind
// reaches the provider in its dialect, the client gets the reply in its own, and the request
// leaves one completed log row, the day's metrics and its key's usage behind.
#include <gtest/gtest.h>

#include "proxy_fixture.h"

namespace {

using namespace proxy_test;

TEST(ProxyRoad, AnthropicClientToChatProviderWholeAndStreamed) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  });
  gw.fake().push(UpstreamAnswer::openai_chat("Hello"));
  auto whole = gw.post("/v1/messages", anthropic_body("gpt-test", false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto reply = util::parse_json(whole.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "message");
  EXPECT_EQ((*reply)["content"][0]["text"], "Hello");
  ASSERT_TRUE(gw.fake().wait_for_requests(1));
  EXPECT_EQ(gw.fake().requests()[0].target, "/v1/chat/completions");

  gw.fake().push(UpstreamAnswer::sse_file(stream_file("gpt_chat"), {30, 31, 200}));
  auto streamed = gw.post("/v1/messages", anthropic_body("gpt-test", true));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find("event: message_start"), std::string::npos);
  EXPECT_NE(streamed.body.find("\"text\":\"Hel\""), std::string::npos);
  EXPECT_NE(streamed.body.find("event: message_stop"), std::string::npos);

  auto logs = gw.completed_logs(2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  EXPECT_EQ(logs[0].row.endpoint, "anthropic");
  EXPECT_EQ(logs[0].row.provider, "chat");
  EXPECT_FALSE(logs[0].row.error);
  EXPECT_EQ(logs[1].row.status_code, 200);
  EXPECT_EQ(logs[1].row.input_tokens, 11);
  EXPECT_EQ(logs[1].row.output_tokens, 2);
  EXPECT_TRUE(logs[1].row.ttft_ms);
  ASSERT_TRUE(logs[1].payload);
  EXPECT_TRUE(logs[1].payload->client_request);
  EXPECT_TRUE(logs[1].payload->upstream_request);
  ASSERT_TRUE(logs[1].payload->client_response);
  EXPECT_NE(logs[1].payload->client_response->find("\"type\":\"message\""), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return gw.daily_requests("anthropic") == 2; }));
  EXPECT_TRUE(wait_until([&] { return gw.in_flight() == 0; }));
}

}  // namespace
