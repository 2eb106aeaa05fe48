// The real HTTP server on an ephemeral 127.0.0.1 port, for tests (and fake
// upstreams): give it a route table, talk to `url("/path")`, destroy it to stop.
//
//   http::Router r;
//   r.get("/hello", [](http::Request) -> boost::asio::awaitable<http::Response> {
//     co_return http::Response::text(200, "hi");
//   });
//   testkit::TestServer server(std::move(r));
//   auto res = testkit::fetch({.url = server.url("/hello")});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"

namespace testkit {

struct TestServerOptions {
  bool tls = false;  // serve HTTPS with the two PEM files below
  std::string cert_path{};
  std::string key_path{};
  unsigned threads = 2;
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds body_grace{5'000};
  std::uint32_t body_min_rate = 240;
  std::chrono::milliseconds body_idle_timeout{30'000};
};

class TestServer {
 public:
  // Starts the listener; a listener that fails to start fails the constructor with
  // std::runtime_error carrying the listener's error text.
  explicit TestServer(http::Router router, TestServerOptions options = {});
  ~TestServer();  // stops the runtime; handlers still running are destroyed
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for TLS).
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  http::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<http::Runtime> runtime_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace testkit
