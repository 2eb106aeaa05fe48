// The listener tasks: bind, accept, and serve the route table on every connection
// (one coroutine per connection, handed the peer's address), plain or over TLS.
// A connection that opens with the HTTP/2 preface speaks HTTP/2 (one task per
// stream); any other speaks HTTP/1.1. Over TLS, ALPN offers "h2" first.
//
//   auto router = std::make_shared<const http::Router>(build());
//   co_await http::run_http_listener(addr, router);   // returns only on a bind error
//
// A failed bind is the task's result (the system's error text), never swallowed; a
// failed accept is retried after a short pause (out of descriptors: one warning per
// ten seconds while it lasts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.h"
#include "core/util/result.h"

namespace http {

struct ServeOptions {
  // A TLS handshake that has not finished by then is dropped without a reply.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // A connection's first request head must be complete this long after it opened (a
  // head begun after a keep-alive pause: after its first byte); else 408 and close.
  std::chrono::milliseconds head_timeout{30'000};
  // A keep-alive connection with no request under way closes after this long.
  std::chrono::milliseconds idle_timeout{300'000};
  // A request body must keep a least pace while its handler waits for it: after the grace,
  // the waiting must have brought `body_min_rate` bytes a second on average, and no stretch
  // of it may pass `body_idle_timeout` without a byte. Else 408, and the connection closes
  // (HTTP/2: the stream is reset); the handler does not go on.
  std::chrono::milliseconds body_grace{5'000};
  std::uint32_t body_min_rate = 240;
  std::chrono::milliseconds body_idle_timeout{30'000};
  // Called once the socket is bound, with the bound address (port 0 resolved).
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
};

// Whether the listeners speak HTTP/2 (prior knowledge, or "h2" chosen by ALPN).
inline constexpr bool kServeHttp2 = true;

// "127.0.0.1:4100", "[::1]:4100".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// Logs "http listening on http://{addr}", binds and serves until cancelled.
asio::awaitable<util::Result<void>> run_http_listener(asio::ip::tcp::endpoint addr, RouterPtr router,
                                                      ServeOptions options = {});

// Logs "https listening on https://{addr}", reads the certificate chain and the
// key (off the network threads), then binds and serves over TLS.
asio::awaitable<util::Result<void>> run_https_listener(asio::ip::tcp::endpoint addr, RouterPtr router,
                                                       std::string cert_path, std::string key_path,
                                                       ServeOptions options = {});

// The TLS server configuration from PEM texts: every certificate of `cert_pem` in
// file order; exactly one SEC1, PKCS#1 or PKCS#8 private key among the sections of
// `key_pem` ("private key format not supported" otherwise); no client certificates;
// ALPN "h2" (when HTTP/2 is served) then "http/1.1".
util::Result<std::shared_ptr<asio::ssl::context>> build_tls_context(std::string_view cert_pem,
                                                                    std::string_view key_pem);
// Reads both files on the blocking pool ("failed to read from file `{path}`: ...")
// and builds the configuration.
asio::awaitable<util::Result<std::shared_ptr<asio::ssl::context>>> load_tls_context(std::string cert_path,
                                                                                    std::string key_path);

}  // namespace http
