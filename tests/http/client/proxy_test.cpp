// Proxy settings: read once from the environment, applied explicitly to every call,
// NO_PROXY honoured; checked through a forward proxy (no CONNECT) on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "client_fixture.h"
#include "support/env.h"
#include "support/http_server.h"

namespace {

using testkit::UpstreamAnswer;

// Forwards absolute-form requests ("GET http://host/path") with a client of its own
// and relays status and body; remembers each target.
class ForwardProxy {
 public:
  // `seen_` is declared before `server_`, so it already exists when `router(seen_)` copies the
  // pointer into the handler. The client comes last because it runs on the server's executor.
  ForwardProxy() : seen_(std::make_shared<Seen>()), server_(router(seen_)) {
    // Default options carry no proxy settings, so the forwarder's own requests go straight to the
    // target even while `HTTP_PROXY` points back at this server.
    auto made = http::Client::create(server_.runtime().executor(), http::ClientOptions{});
    if (made) seen_->client.emplace(std::move(*made));
  }
  // Drops the stored client while `server_`, whose executor it was created on, is still alive. A
  // `forward` call already running keeps its own copy, and one that starts later answers 503.
  ~ForwardProxy() {
    std::lock_guard lock(seen_->mutex);
    seen_->client.reset();
  }

  std::string url() const { return server_.base_url(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->targets;
  }

 private:
  // Shared between the test thread and the server's handlers; `mutex` guards both other fields.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> targets;
    std::optional<http::Client> client;
  };

  // Both parameters are taken by value so that they live in the coroutine frame across every
  // suspension. Only method, target and body are passed on, not the request's headers.
  static asio::awaitable<http::Response> forward(std::shared_ptr<Seen> seen, http::Request req) {
    std::optional<http::Client> client;
    {
      std::lock_guard lock(seen->mutex);
      seen->targets.emplace_back(req.target());
      // Copied out under the lock, which must be released before the first `co_await`: a suspended
      // coroutine may resume on another thread, and a mutex has to be unlocked by its owner.
      client = seen->client;
    }
    if (!client) co_return http::Response::text(503, "proxy stopping");
    auto body = co_await req.read_body(1 << 20);
    http::ClientRequest out{.method = req.method(), .url = std::string(req.target())};
    if (body) out.body = std::move(*body);
    auto res = co_await client->send(std::move(out));
    if (!res) co_return http::Response::text(502, res.error().message);
    auto whole = co_await res->read_all();
    // If reading the body fails, the upstream status is kept and the error text becomes the body,
    // so the calling test's comparison shows the cause.
    co_return http::Response::text(res->status(), whole ? *whole : whole.error().message);
  }

  static http::Router router(std::shared_ptr<Seen> seen) {
    http::Router r;
    // No routes are registered, so every request ends up here whatever its target.
    r.fallback([seen](http::Request req) { return forward(seen, std::move(req)); });
    return r;
  }

  std::shared_ptr<Seen> seen_;
  testkit::TestServer server_;
};

class ProxyTest : public ClientTest {
 protected:
  // One GET through a client built from `options`; the body read back.
  std::string get_with(const http::ClientOptions& options, const std::string& path) {
    auto made = http::Client::create(rt.executor(), options);
    EXPECT_TRUE(made);
    if (!made) return "";
    http::Client c = std::move(*made);
    // The lambda captures locals by reference, which is sound because `block_on` returns the
    // finished string before they go out of scope. Failures come back as "error: ..." text, so a
    // mismatch prints its reason.
    return rt.block_on([&]() -> asio::awaitable<std::string> {
      http::ClientRequest request{.url = upstream.url(path)};
      auto res = co_await c.send(std::move(request));
      if (!res) co_return "error: " + res.error().message;
      auto whole = co_await res->read_all();
      co_return whole ? *whole : "error: " + whole.error().message;
    }());
  }

  // Every proxy variable starts unset and is restored after the test.
  testkit::ScopedEnvSet env{{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}};
  ForwardProxy proxy;
};

TEST_F(ProxyTest, EnvironmentIsReadUpperCaseFirstAndEmptyMeansUnset) {
  env.set("HTTP_PROXY", "http://upper:1");
  env.set("http_proxy", "http://lower:1");
  env.set("HTTPS_PROXY", "");
  env.set("https_proxy", "http://lower-tls:1");
  env.set("all_proxy", "socks5://all:1");
  env.set("NO_PROXY", "localhost,.internal");
  auto o = http::ClientOptions::from_environment();
  EXPECT_EQ(o.http_proxy, "http://upper:1");
  EXPECT_EQ(o.https_proxy, "http://lower-tls:1");
  EXPECT_EQ(o.all_proxy, "socks5://all:1");
  EXPECT_EQ(o.no_proxy, "localhost,.internal");
  // `HTTPS_PROXY` is left out and stays set to an empty string, so the `https_proxy` check below
  // also covers an empty value with no lower-case fallback.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "all_proxy", "NO_PROXY"}) env.unset(name);
  auto none = http::ClientOptions::from_environment();
  EXPECT_FALSE(none.http_proxy);
  EXPECT_FALSE(none.https_proxy);
  EXPECT_FALSE(none.all_proxy);
  EXPECT_FALSE(none.no_proxy);
}

TEST_F(ProxyTest, UpperCaseHttpProxyIsHonoured) {
  upstream.set_default(UpstreamAnswer::text(200, "from upstream"));
  env.set("HTTP_PROXY", proxy.url());
  EXPECT_EQ(get_with(http::ClientOptions::from_environment(), "/via?q=1"), "from upstream");
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The proxy is sent the absolute URL, while the upstream sees only the path and query.
  EXPECT_EQ(proxy.targets()[0], upstream.url("/via?q=1"));
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/via?q=1");
}

TEST_F(ProxyTest, AllProxyServesHttpWhenItsOwnIsUnset) {
  upstream.set_default(UpstreamAnswer::text(200, "ok"));
  env.set("all_proxy", proxy.url());
  EXPECT_EQ(get_with(http::ClientOptions::from_environment(), "/all"), "ok");
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(ProxyTest, NoProxyBypassesTheProxy) {
  upstream.set_default(UpstreamAnswer::text(200, "direct"));
  env.set("HTTP_PROXY", proxy.url());
  // A sole entry, an entry later in a list, and the wildcard. Each pass builds a new client, so
  // the changed variable is read again.
  for (const char* list : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
    SCOPED_TRACE(list);
    env.set("no_proxy", list);
    EXPECT_EQ(get_with(http::ClientOptions::from_environment(), "/direct"), "direct");
  }
  // The body alone proves nothing, since the proxy would relay the same "direct"; an empty target
  // list shows it was bypassed.
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_EQ(upstream.request_count(), 3u);
}

TEST_F(ProxyTest, SettingsAreReadOnceAndLibcurlNeverReadsTheEnvironment) {
  upstream.set_default(UpstreamAnswer::text(200, "direct"));
  // Built before the variables exist: later values are not picked up.
  auto built_before = http::Client::create(rt.executor());
  ASSERT_TRUE(built_before);
  http::Client before = std::move(*built_before);
  // These are spellings libcurl looks up by itself for an http URL; it ignores upper-case
  // `HTTP_PROXY`, which would make this test pass trivially.
  env.set("http_proxy", proxy.url());
  env.set("ALL_PROXY", proxy.url());
  auto body = rt.block_on([&]() -> asio::awaitable<std::string> {
    http::ClientRequest request{.url = upstream.url("/once")};
    auto res = co_await before.send(std::move(request));
    if (!res) co_return res.error().message;
    auto whole = co_await res->read_all();
    co_return whole ? *whole : whole.error().message;
  }());
  EXPECT_EQ(body, "direct");
  // Options without proxies mean none, whatever the environment says.
  EXPECT_EQ(get_with(http::ClientOptions{}, "/explicit"), "direct");
  EXPECT_TRUE(proxy.targets().empty());
}

}  // namespace
