// The hello server that bench/http_hello.sh loads with wrk and h2load: the real
// listener on 127.0.0.1 (port 0 unless given), one GET /hello route, a runtime
// of 2 threads unless given. Prints "port N" once bound, then serves until killed.
//
//   bench_http_hello_server [threads] [port]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2;
  auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);

  http::Router router;
  router.get("/hello", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "Hello, world!");
  });
  auto shared = std::make_shared<const http::Router>(std::move(router));

  http::Runtime rt(threads);
  http::ServeOptions options;
  options.on_listening = [](const asio::ip::tcp::endpoint& ep) {
    std::printf("port %u\n", static_cast<unsigned>(ep.port()));
    std::fflush(stdout);
  };
  asio::ip::tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), port);
  auto result = rt.block_on(http::run_http_listener(addr, shared, options));
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().full_text().c_str());
    return 1;
  }
  return 0;
}
