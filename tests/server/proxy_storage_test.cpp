// The request log seen from outside while the gateway serves: the admin log listing read right
// after a reply shows that request's completed row, and a database locked by another process
// holds no proxied request up (its row is written once the lock goes).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "proxy_fixture.h"

namespace {

using namespace proxy_test;

util::Json chat_request(const std::string& text) {
  return util::Json{{"model", "gpt-test"},
                    {"messages", util::Json::array({{{"role", "user"}, {"content", text}}})}};
}

ProxyGateway chat_gateway() {
  return ProxyGateway([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  });
}

TEST(ProxyStorage, LogListingReadAfterAReplyShowsItsCompletedRow) {
  auto gw = chat_gateway();
  for (int i = 1; i <= 5; ++i) {
    gw.fake().push(UpstreamAnswer::openai_chat("reply " + std::to_string(i)));
    auto reply = gw.post("/v1/chat/completions", chat_request("hi"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // No polling: the listing waits for the writer to commit what was queued before it.
    auto listing = fetch({.url = gw.gateway().url("/api/logs?limit=1")});
    ASSERT_EQ(listing.status, 200) << listing.body;
    auto body = util::parse_json(listing.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["total"], i);
    ASSERT_EQ((*body)["items"].size(), 1u);
    EXPECT_EQ((*body)["items"][0]["status_code"], 200) << listing.body;
  }
}

// Another connection holds the database's write lock until the proxied request has been
// answered (10 s at most). The request must not wait for it (the bound here is loose on
// purpose: it separates "not waiting" from "waiting for the lock", it does not measure speed).
TEST(ProxyStorage, ExternalExclusiveLockDoesNotHoldProxiedRequests) {
  auto gw = chat_gateway();
  // A first request so the writer's connection exists before the lock is taken.
  gw.fake().push(UpstreamAnswer::openai_chat("warm"));
  ASSERT_EQ(gw.post("/v1/chat/completions", chat_request("warm")).status, 200);
  ASSERT_EQ(all_logs(gw.db()).size(), 1u);

  auto locker = storage::open_connection(gw.db());
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->execute_batch("BEGIN EXCLUSIVE"));
  std::promise<void> answered;
  std::promise<void> unlocked;
  std::thread holder([&] {
    (void)answered.get_future().wait_for(10s);
    (void)locker->execute_batch("COMMIT");
    unlocked.set_value();
  });

  gw.fake().push(UpstreamAnswer::openai_chat("while locked"));
  const auto before = std::chrono::steady_clock::now();
  auto reply = gw.post("/v1/chat/completions", chat_request("locked"));
  const auto took = std::chrono::steady_clock::now() - before;
  answered.set_value();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(took, 2s);

  unlocked.get_future().wait();
  holder.join();
  auto logs = gw.completed_logs(2, 30s);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].row.status_code, 200);
  ASSERT_TRUE(logs[1].payload);
  ASSERT_TRUE(logs[1].payload->client_response);
  EXPECT_NE(logs[1].payload->client_response->find("while locked"), std::string::npos);
  EXPECT_EQ(gw.daily_requests("openai"), 2);
}

}  // namespace
