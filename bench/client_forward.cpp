// A forwarding server for the outbound client's wrk measurement (bench/client_forward.sh):
// every request's body is sent on as a POST through one shared http::Client to the
// upstream URL, and the upstream's status, content type and body are relayed back. Run
// beside the `fake_upstream` program; wrk against this server minus wrk against the
// upstream directly is what the client adds.
//
//   bench_client_forward --upstream http://127.0.0.1:PORT/v1/messages [--threads N]
//
// A line of standard output holding just "http://127.0.0.1:PORT" is its own address; it
// runs until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/runtime.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> forward(http::Client client, std::string upstream, http::Request req) {
  auto body = co_await req.read_body(10 * 1024 * 1024);
  if (!body) co_return http::Response::text(400, body.error().message);
  http::ClientRequest out{.method = http::Method::post, .url = std::move(upstream)};
  if (auto it = req.headers().find(http::Field::content_type); it != req.headers().end()) {
    out.headers.append("content-type", std::string(it->value()));
  }
  out.body = std::move(*body);
  auto res = co_await client.send(std::move(out));
  if (!res) co_return http::Response::text(502, res.error().message);
  auto whole = co_await res->read_all();
  if (!whole) co_return http::Response::text(502, whole.error().message);
  http::Response reply;
  reply.status = res->status();
  if (const std::string* type = res->headers().first("content-type")) reply.headers.insert(http::Field::content_type, *type);
  reply.body = std::move(*whole);
  co_return reply;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  std::string upstream;
  unsigned threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--upstream") {
      upstream = argv[i + 1];
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  if (upstream.empty()) {
    std::fprintf(stderr, "usage: bench_client_forward --upstream URL [--threads N]\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::Runtime runtime(threads);
  auto made = http::Client::create(runtime.executor());
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().full_text().c_str());
    return 1;
  }
  http::Client client = std::move(*made);
  http::Router router;
  router.fallback([client, upstream](http::Request req) { return forward(client, upstream, std::move(req)); });
  auto routes = std::make_shared<const http::Router>(std::move(router));

  std::promise<std::uint16_t> bound;
  http::ServeOptions serve;
  serve.on_listening = [&bound](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); };
  runtime.start();
  asio::co_spawn(runtime.io(),
                 http::run_http_listener({asio::ip::make_address("127.0.0.1"), 0}, routes, std::move(serve)),
                 asio::detached);
  const std::uint16_t port = bound.get_future().get();
  std::cout << "http://127.0.0.1:" << port << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
