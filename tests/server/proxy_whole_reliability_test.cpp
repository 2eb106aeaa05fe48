// Replies that are not streamed when something breaks: a provider body that stops midway is
// logged as the 502 the client got, with the read error; a client that leaves while its
// request waits on the provider, and a provider that dies mid-body, each leave exactly one
// completed row, counted in the day's metrics, and nothing counted as in flight. A client
// that gives up on a provider that never answers stops the provider's call and frees its
// key's concurrency slot.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api_keys/store.h"
#include "proxy_fixture.h"
#include "support/json_text.h"

namespace {

using namespace proxy_test;
using testkit::parsed;

// A provider that drops the connection before its head's blank line gave no reply: every
// client, streaming or not, gets the gateway's 502 for a provider call that failed, and the row
// is that failure, the provider's. The same provider answering whole heads is relayed as usual.
TEST(ProxyHeadCut, AHeadCutShortIsTheProvidersFailure) {
  const std::string kCut = "the connection closed before the end of the response head";
  struct Case {
    const char* name;
    const char* path;
    util::Json body;
    UpstreamAnswer answer;
    unsigned status;
  };
  const Case cases[] = {
      {"status line alone, chat", "/v1/chat/completions", chat_body("m-test"),
       UpstreamAnswer::cut_head("HTTP/1.1 200 OK\r\n"), 502},
      {"headers without their end, streamed chat", "/v1/chat/completions", chat_body("m-test", true),
       UpstreamAnswer::cut_head("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"),
       502},
      {"a line cut short, converted", "/v1/messages", anthropic_body("m-test"),
       UpstreamAnswer::cut_head("HTTP/1.1 200 OK\r\ncontent-type: applic"), 502},
      {"HTTP/1.0 status line alone, streamed", "/v1/messages", anthropic_body("claude-test", true),
       UpstreamAnswer::cut_head("HTTP/1.0 200 OK\r\n"), 502},
      {"HTTP/1.0 headers without their end", "/v1/messages", anthropic_body("claude-test"),
       UpstreamAnswer::cut_head("HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n"), 502},
      {"a whole reply", "/v1/messages", anthropic_body("claude-test"), UpstreamAnswer::anthropic_message("Hello"),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw([](config::GatewayConfig& config, const testkit::FakeUpstream& fake) {
      chat_and_claude(config, fake);
      for (auto& provider : config.providers) {
        provider.base_url = fake.raw_url(provider.type == "anthropic" ? "" : "/v1");
      }
    });
    gw.fake().push(c.answer);
    auto res = gw.post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    const auto logs = all_logs(gw.db());
    ASSERT_EQ(logs.size(), 1u);
    const auto& row = logs[0].row;
    EXPECT_EQ(row.status_code, c.status);
    if (c.status == 200) {
      EXPECT_FALSE(row.error);
      continue;
    }
    const util::Json reply = parsed(res.body);
    const util::Json* error = util::member(reply, "error");
    if (error == nullptr || !error->is_object()) {
      ADD_FAILURE() << "not the gateway's error: " << res.body;
      continue;
    }
    EXPECT_EQ(error->value("message", ""), kCut);
    EXPECT_EQ(error->value("provider", ""), c.body["model"] == "claude-test" ? "claude" : "chat");
    EXPECT_EQ(row.error, kCut);
    EXPECT_EQ(row.error_source, "upstream");
    EXPECT_EQ(events_of_type(gw.db(), "provider_proxy_failure").size(), 1u);
    EXPECT_TRUE(activity_idle(gw.state()));
  }
}

TEST(ProxyWholeCut, BodyCutMidwayIsLoggedAsThe502TheClientGot) {
  struct Case {
    const char* name;
    const char* path;
    util::Json body;
    UpstreamAnswer answer;
    bool json_reply;        // a JSON error in the client's dialect, else plain text
    const char* message;    // the start of the client's error message
    bool read_error_logged; // the row carries the read error's text
  };
  const Case cases[] = {
      {"same dialect", "/v1/chat/completions", chat_body("m-test"), UpstreamAnswer::openai_chat("Hello").cut_at(20),
       false, "failed to read upstream response", true},
      {"converted", "/v1/messages", anthropic_body("m-test"), UpstreamAnswer::openai_chat("Hello").cut_at(20), true,
       "failed to read upstream response: ", true},
      {"refused stream, same dialect", "/v1/messages", anthropic_body("claude-test", true),
       UpstreamAnswer::anthropic_error(429, "rate_limit_error", "slow down").cut_at(10), false,
       "failed to read upstream response", true},
      {"refused stream, converted", "/v1/messages", anthropic_body("m-test", true),
       UpstreamAnswer::openai_error(500, "server_error", "broken").cut_at(10), true,
       "failed to read upstream response: ", true},
      // A replay that breaks is logged as its 502, without an error text.
      {"replayed", "/v1/messages", anthropic_body("replayed"), UpstreamAnswer::sse_file(stream_file("chat_hello")).cut_at(150), true,
       "failed to read upstream stream: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    gw.fake().push(c.answer);
    auto res = gw.post(c.path, c.body);
    EXPECT_EQ(res.status, 502);
    std::string message;
    if (c.json_reply) {
      EXPECT_EQ(res.header("content-type"), "application/json");
      const util::Json reply = parsed(res.body);
      EXPECT_EQ(reply.value("type", ""), "error") << res.body;
      EXPECT_EQ(reply["error"].value("type", ""), "api_error");
      message = reply["error"].value("message", "");
    } else {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
      message = res.body;
    }
    EXPECT_TRUE(message.starts_with(c.message)) << message;

    const auto logs = all_logs(gw.db());
    ASSERT_EQ(logs.size(), 1u);
    const auto& row = logs[0].row;
    EXPECT_EQ(row.status_code, 502);
    EXPECT_EQ(row.error_source, "upstream");
    EXPECT_EQ(row.stream, c.body.value("stream", false));
    EXPECT_EQ(row.input_tokens, 0);
    EXPECT_EQ(row.output_tokens, 0);
    if (c.read_error_logged) {
      ASSERT_TRUE(row.error);
      EXPECT_TRUE(row.error->starts_with("failed to read upstream response: ")) << *row.error;
      if (c.json_reply) {
        EXPECT_EQ(row.error, message);  // the text the client was told
      }
    } else {
      EXPECT_FALSE(row.error);
    }
    EXPECT_EQ(daily_totals(gw.db(), "anthropic").requests + daily_totals(gw.db(), "openai").requests, 1);
    EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())), (UsageTotals{1, 0, 0}));
    EXPECT_TRUE(activity_idle(gw.state()));
  }
}

// Holds every provider answer until the test lets it through. The responder waits on the
// fake provider's own thread, before the answer's head is sent.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const int index = ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return opened_ >= index; });
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  void open(int n) {
    std::lock_guard lock(mutex_);
    opened_ = n;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int opened_ = 0;
};

std::string raw_post(const std::string& path, const util::Json& body) {
  const std::string text = util::dump_json(body);
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

int64_t completed_rows(const std::filesystem::path& db) {
  return sql_number(db, "SELECT COUNT(*) FROM request_logs WHERE status_code IS NOT NULL");
}

TEST(ProxyWholeReliability, ClientLeavingWhileTheProviderThinksIsStillAccountedOnce) {
  constexpr int kTrials = 200;
  ProxyGateway gw(chat_and_claude);
  auto gate = std::make_shared<Gate>();
  gw.fake().set_responder([gate](const testkit::UpstreamRequest& request) {
    gate->arrive_and_wait();
    if (parsed(request.body).value("stream", false)) return UpstreamAnswer::sse_file(stream_file("chat_hello"), {100});
    return UpstreamAnswer::openai_chat("Hello", "m-test");
  });
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(INT_MAX); }  // never leave the fake waiting
  } open_at_end{gate};

  const std::uint16_t port = gw.gateway().server().port();
  for (int trial = 0; trial < kTrials; ++trial) {
    // Whole replies of the client's own dialect alternate with converted replays.
    const bool replay = trial % 2 == 1;
    {
      testkit::RawConnection client(port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(replay ? raw_post("/v1/messages", anthropic_body("replayed"))
                                     : raw_post("/v1/chat/completions", chat_body("m-test"))));
      ASSERT_TRUE(gate->wait_for_arrivals(trial + 1)) << "trial " << trial;
    }  // the client hangs up while its request waits on the provider
    // A moment for the server to notice; either order must account the request once: as the
    // answer (read before the departure was noticed) or as the client's 499.
    std::this_thread::sleep_for(1ms);
    gate->open(trial + 1);
    ASSERT_TRUE(wait_until([&] { return completed_rows(gw.db()) == trial + 1; })) << "trial " << trial;
  }

  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs"), kTrials);
  const int64_t answered = sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs WHERE status_code = 200 AND "
                                               "error IS NULL AND input_tokens = 12 AND output_tokens = 7");
  const int64_t left = sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs WHERE status_code = 499 AND "
                                           "error_source = 'client' AND input_tokens = 0 AND output_tokens = 0");
  EXPECT_EQ(answered + left, kTrials);
  const UsageTotals openai = daily_totals(gw.db(), "openai");
  const UsageTotals anthropic = daily_totals(gw.db(), "anthropic");
  EXPECT_EQ(openai.requests, kTrials / 2);
  EXPECT_EQ(anthropic.requests, kTrials / 2);
  EXPECT_EQ(openai.input_tokens + anthropic.input_tokens, 12 * answered);
  EXPECT_EQ(openai.output_tokens + anthropic.output_tokens, 7 * answered);
  EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())).requests, kTrials);
  EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
}

// Clients that give up on a provider that never answers (no head at all, or a head and then
// silence), on every kind of reply: nothing of theirs stays in flight, every provider call is
// stopped, every row says the client left, and a key limited to two requests at a time
// still serves two at once afterwards.
TEST(ProxyWholeReliability, ClientsGivingUpOnASilentProviderLeaveNothingBehind) {
  constexpr int kClients = 200;
  ProxyGateway gw(chat_and_claude);
  const auto& paths = *gw.state().paths;
  auto limited = api_keys::create_api_key(paths.db_path, paths.home_dir, "limited", std::nullopt, std::nullopt, 2,
                                          std::nullopt);
  ASSERT_TRUE(limited);
  const std::string limited_key = "Authorization: Bearer " + limited->key;

  std::atomic<int> calls{0};
  gw.fake().set_responder([&calls](const testkit::UpstreamRequest&) {
    if (calls++ % 2 == 0) return UpstreamAnswer::none();
    UpstreamAnswer head = UpstreamAnswer::json(200, R"({"id":"c1",)");
    head.chunked = true;
    head.then_silence();
    return head;
  });

  struct Kind {
    const char* path;
    util::Json body;
  };
  const Kind kinds[] = {
      {"/v1/chat/completions", chat_body("m-test")},           // whole, same dialect
      {"/v1/messages", anthropic_body("m-test")},              // whole, converted
      {"/v1/messages", anthropic_body("replayed")},            // a stream collected into one reply
      {"/v1/messages", anthropic_body("claude-test", true)},   // a stream still waiting for its head
  };
  std::vector<std::thread> clients;
  std::mutex answers_mutex;
  std::vector<std::string> answers;  // "client i: status body" of every reply that ended
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const Kind& kind = kinds[i % 4];
      auto request = gw.request(kind.path, kind.body, i < 2 ? std::vector<std::string>{limited_key}
                                                            : std::vector<std::string>{});
      // Long enough that a loaded machine (a sanitizer build beside other suites) still
      // gets some of them to the provider before they give up: at 100 ms none got there once.
      request.timeout = 2s;
      // A streamed reply's head (and the provider's first bytes) may reach the client before
      // it gives up; only a reply that ended would be an answer.
      auto reply = fetch(request);
      if (reply.error.empty()) {
        std::lock_guard lock(answers_mutex);
        answers.push_back("client " + std::to_string(i) + ": " + std::to_string(reply.status) + " " + reply.body);
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);

  auto status_in_flight = [&] {
    auto res = fetch({.url = gw.gateway().url("/api/status")});
    auto value = util::parse_json(res.body);
    return value && value->is_object() ? value->value("activeRequests", -1) : -1;
  };
  EXPECT_TRUE(wait_until([&] { return status_in_flight() == 0; }, 2s)) << status_in_flight();
  EXPECT_TRUE(activity_idle(gw.state()));
  const std::size_t reached = gw.fake().request_count();
  EXPECT_GT(reached, 0u);
  for (std::size_t i = 0; i < reached; ++i) {
    EXPECT_EQ(gw.fake().wait_for_end(i, 2s), testkit::AnswerEnd::client_left) << "call " << i;
  }
  const auto logs = gw.completed_logs(reached);
  for (const auto& logged : logs) {
    EXPECT_EQ(logged.row.status_code, 499) << logged.row.id;
    EXPECT_EQ(logged.row.error_source, "client");
  }
  EXPECT_EQ(daily_totals(gw.db(), "openai").requests + daily_totals(gw.db(), "anthropic").requests,
            static_cast<int64_t>(logs.size()));

  // The limited key holds no slot any more: two of its requests run side by side.
  gw.fake().set_responder([](const testkit::UpstreamRequest&) {
    UpstreamAnswer slow = UpstreamAnswer::openai_chat("Hello", "m-test");
    slow.delay = 200ms;
    return slow;
  });
  std::vector<FetchResponse> replies(2);
  std::vector<std::thread> pair;
  for (int i = 0; i < 2; ++i) {
    pair.emplace_back([&, i] { replies[i] = gw.post("/v1/chat/completions", chat_body("m-test"), {limited_key}); });
  }
  for (auto& client : pair) client.join();
  for (const auto& reply : replies) EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST(ProxyWholeReliability, ProviderDyingMidBodyLeavesOneCompletedRowEach) {
  constexpr int kTrials = 200;
  ProxyGateway gw(chat_and_claude);
  int same_dialect = 0;
  int converted = 0;
  int replayed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    FetchResponse res;
    switch (trial % 3) {
      case 0:
        ++same_dialect;
        gw.fake().push(UpstreamAnswer::openai_chat("Hello").cut_at(20 + trial % 40));
        res = gw.post("/v1/chat/completions", chat_body("m-test"));
        break;
      case 1:
        ++converted;
        gw.fake().push(UpstreamAnswer::openai_chat("Hello").cut_at(20 + trial % 40));
        res = gw.post("/v1/messages", anthropic_body("m-test"));
        break;
      default:
        ++replayed;
        gw.fake().push(UpstreamAnswer::sse_file(stream_file("chat_hello"), {60}).cut_at(100 + trial % 200));
        res = gw.post("/v1/messages", anthropic_body("replayed"));
        break;
    }
    ASSERT_EQ(res.status, 502) << "trial " << trial << ": " << res.body;
  }

  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs"), kTrials);
  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs WHERE status_code = 502 AND error_source = "
                                "'upstream' AND input_tokens = 0"),
            kTrials);
  // Whole bodies log the read error; a replay that broke logs none.
  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs WHERE error LIKE 'failed to read upstream "
                                "response: %'"),
            same_dialect + converted);
  EXPECT_EQ(daily_totals(gw.db(), "openai"), (UsageTotals{same_dialect, 0, 0}));
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{converted + replayed, 0, 0}));
  EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())).requests, kTrials);
  EXPECT_TRUE(activity_idle(gw.state()));
}

}  // namespace
