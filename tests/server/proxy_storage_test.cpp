// The request log seen from outside while the gateway serves: the admin log listing read right
// after a reply shows that request's completed row, a database locked by another process
// holds no proxied request up (its row is written once the lock goes), and many requests
// meeting a full log queue at once all wait for room and all get their rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The provider holds its answer back: the request's row is committed meanwhile, read straight
// from the file (not through the listing, which waits for the writer), so a long call's row
// is on disk while it runs.
TEST(ProxyStorage, ARequestsRowIsCommittedWhileItsProviderWorks) {
  auto gw = chat_gateway();
  UpstreamAnswer held = UpstreamAnswer::openai_chat("late");
  held.hold_before = 0;
  gw.fake().push(held);
  std::future<FetchResponse> reply;
  struct ReleaseAndWait {
    testkit::FakeUpstream& fake;
    std::future<FetchResponse>& reply;
    ~ReleaseAndWait() {
      fake.release();
      if (reply.valid()) reply.wait();
    }
  } release_and_wait{gw.fake(), reply};
  reply = std::async(std::launch::async, [&] { return gw.post("/v1/chat/completions", chat_request("hold")); });
  ASSERT_TRUE(gw.fake().wait_for_requests(1));

  auto reader = storage::open_connection(gw.db());
  ASSERT_TRUE(reader);
  auto rows_on_disk = [&] {
    auto statement = reader->prepare("SELECT COUNT(*) FROM request_logs");
    if (!statement) return std::int64_t{-1};
    auto step = statement->step();
    if (!step || !*step) return std::int64_t{-1};
    auto count = statement->column_i64(0);
    return count ? *count : std::int64_t{-1};
  };
  EXPECT_TRUE(testkit::wait_until([&] { return rows_on_disk() == 1; }, 10s))
      << "rows on disk: " << rows_on_disk();

  gw.fake().release();
  EXPECT_EQ(reply.get().status, 200);
  auto logs = gw.completed_logs(1, 30s);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 200);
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

// The log writer is held with its queue at a small bound, so every one of 50 concurrent
// requests finds the queue full and waits for room on its own event loop. Once the writer is
// released, every client gets its own reply and every request's row lands, with its own reply
// stored beside it. A road resumed twice or released early shows here as a crash, a lost
// reply or a missing or crossed row.
TEST(ProxyStorage, ConcurrentRequestsWaitingOnAFullLogQueueAllAnswerAndAllLand) {
  constexpr int kClients = 50;
  constexpr std::size_t kBound = 4096;
  auto gw = chat_gateway();
  for (int i = 0; i < kClients; ++i) gw.fake().push(UpstreamAnswer::openai_chat("reply " + std::to_string(i)));

  observability::LogWriter& writer = *gw.state().log_writer;
  writer.set_queue_limit(kBound);
  std::promise<void> release;
  {
    observability::LogOperation hold;
    hold.kind = "hold";
    hold.bytes = kBound;  // the queue is full from here on
    hold.prepare = [released = release.get_future().share()] { released.wait(); };
    hold.apply = [](observability::LogWriteScope&) { return util::ok(); };
    std::vector<observability::LogOperation> ops;
    ops.push_back(std::move(hold));
    ASSERT_EQ(writer.submit(std::move(ops)), observability::SubmitOutcome::Queued);
  }

  std::vector<FetchResponse> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { replies[i] = gw.post("/v1/chat/completions", chat_request("hi " + std::to_string(i))); });
  }
  // Every request is inside the road, where its row waits for room in the held queue.
  const bool all_inside = wait_until([&] { return gw.in_flight() == kClients; }, 60s);
  release.set_value();
  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_inside) << gw.in_flight();

  std::set<std::string> answered;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = util::parse_json(reply.body);
    ASSERT_TRUE(body) << reply.body;
    answered.insert((*body)["choices"][0]["message"]["content"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kClients));

  auto logs = gw.completed_logs(kClients, 60s);
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kClients));
  std::set<std::string> stored;
  for (const auto& log : logs) {
    EXPECT_EQ(log.row.status_code, 200);
    ASSERT_TRUE(log.payload && log.payload->client_response) << log.row.id;
    auto body = util::parse_json(*log.payload->client_response);
    ASSERT_TRUE(body) << *log.payload->client_response;
    stored.insert((*body)["choices"][0]["message"]["content"].get<std::string>());
  }
  EXPECT_EQ(stored, answered);
  EXPECT_EQ(gw.daily_requests("openai"), kClients);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

}  // namespace
