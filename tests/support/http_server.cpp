// Starts the listener task on the test's own runtime and waits until it is bound.
#include "support/http_server.h"

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <stdexcept>

#include "core/util/result.h"

namespace testkit {

namespace asio = boost::asio;

// Runs the listener as a coroutine on the runtime and blocks until it reports either its bound
// port or a failure, so a constructed server already has a usable port.
TestServer::TestServer(http::Router router, TestServerOptions options)
    : runtime_(std::make_unique<http::Runtime>(options.threads)), tls_(options.tls) {
  auto shared = std::make_shared<const http::Router>(std::move(router));
  // Shared because the listening callback and the completion handler both hold it, and the latter
  // can run long after the constructor has returned.
  auto bound = std::make_shared<std::promise<util::Result<std::uint16_t>>>();
  auto future = bound->get_future();
  http::ServeOptions serve;
  serve.tls_handshake_timeout = options.tls_handshake_timeout;
  serve.head_timeout = options.head_timeout;
  serve.idle_timeout = options.idle_timeout;
  serve.body_grace = options.body_grace;
  serve.body_min_rate = options.body_min_rate;
  serve.body_idle_timeout = options.body_idle_timeout;
  // Records that the promise was already fulfilled. Setting it a second time would throw, so the
  // completion handler does nothing once the port has been announced.
  auto announced = std::make_shared<bool>(false);
  serve.on_listening = [bound, announced](const asio::ip::tcp::endpoint& ep) {
    *announced = true;
    bound->set_value(ep.port());
  };
  // Port 0 lets the kernel pick a free port; the real number arrives through on_listening.
  asio::ip::tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), 0);
  auto task = options.tls ? http::run_https_listener(addr, shared, options.cert_path, options.key_path, serve)
                          : http::run_http_listener(addr, shared, serve);
  runtime_->start();
  asio::co_spawn(runtime_->io(), std::move(task),
                 [bound, announced](std::exception_ptr e, util::Result<void> result) {
                   if (*announced) return;
                   if (e) {
                     bound->set_value(util::Error("listener crashed"));
                   } else if (!result) {
                     bound->set_value(result.error());
                   } else {
                     bound->set_value(util::Error("listener ended"));
                   }
                 });
  auto port = future.get();
  if (!port) {
    // A constructor that throws does not get its destructor run, so the runtime is stopped here.
    runtime_->stop();
    throw std::runtime_error(port.error().full_text());
  }
  port_ = *port;
}

TestServer::~TestServer() { runtime_->stop(); }

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testkit
