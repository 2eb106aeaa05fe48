// The shared outbound HTTP client: libcurl's multi interface driven by the runtime's
// event loops, so any number of upstream calls in flight cost no threads. One client is
// built at start-up and shared; copies of `Client` are handles to the same client. Built
// on a runtime, it keeps one multi handle (one connection pool, HTTP/2 multiplexing over
// TLS where the server offers it) per worker, and a call runs on its caller's worker, so
// a proxied request's inbound and outbound I/O share one thread.
//
//   auto client = http::Client::create(runtime);           // proxies read from the environment, once
//   if (!client) return client.error();
//   http::ClientRequest req{.method = http::Method::post, .url = url,
//                           .headers = headers, .body = std::move(json)};
//   auto res = co_await client->send(std::move(req));  // (g++ 12 mishandles a braced
//                                                      // temporary inside co_await)
//   if (!res) return res.error();                           // libcurl's one-line description
//   res->status(); res->headers();                          // the head arrives first
//   while (auto chunk = co_await res->next_chunk()) { ... } // then the body, piece by piece
//
// Dropping the `ClientResponse` (or cancelling the coroutine that awaits it) removes the
// transfer at once; an unfinished HTTP/1.1 upstream connection is closed, an HTTP/2
// stream is reset. Replies are never decompressed and no Accept-Encoding is sent,
// redirects are never followed, only http and https URLs are accepted and TLS peers are
// verified against the system's CA bundle. A request is sent at most once: when a reused
// connection dies after the request was written, the call fails instead of sending it again
// (only a connection found dead before anything was written is replaced). The client must be dropped before the
// io_context it runs on is destroyed; dropping the last copy stops calls still running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/util/headers.h"
#include "core/util/result.h"

namespace http {

namespace asio = boost::asio;
using Method = boost::beast::http::verb;

struct ClientOptions {
  // Proxy settings; an absent or empty value means none. `no_proxy` uses libcurl's
  // list syntax (comma-separated host names, domain suffixes, addresses, "*").
  std::optional<std::string> http_proxy;   // for http:// URLs
  std::optional<std::string> https_proxy;  // for https:// URLs
  std::optional<std::string> all_proxy;    // for either, when the scheme's own is absent
  std::optional<std::string> no_proxy;
  // Bound on name resolution plus TCP, proxy and TLS set-up, so a dead host cannot hold
  // a call forever even when the call sets no timeout.
  std::chrono::milliseconds connect_timeout{30'000};
  // How much of a reply body may wait for a slow chunk reader before the transfer is
  // paused (the upstream then waits too, through TCP flow control). A relay to a client that
  // reads slowly holds this much beside the piece it is writing, for as long as the client
  // takes: a stream's window, not its throughput, which the kernel's socket buffers carry.
  std::size_t max_buffered_body = 64 * 1024;
  // Idle connections each worker keeps for later calls, to any provider, beside those its
  // calls in progress use. libcurl's own bound is four per call in progress, so a worker whose
  // calls dip to one closes connections the next burst opens again (for a remote provider,
  // each with a new TLS handshake).
  std::size_t kept_connections = 32;
  // Beyond those, a worker keeps as many connections as it had calls in progress at once
  // within about this long (between one and two of it): its calls in progress swing from
  // many to few within a turn of its loop as a batch of answers ends, and connections closed
  // in the dip would be opened again by the next batch of requests.
  std::chrono::milliseconds peak_memory{30'000};

  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each upper case first and then
  // lower case; empty values count as unset.
  static ClientOptions from_environment();
};

struct ClientRequest {
  Method method = Method::get;
  std::string url;  // http:// or https:// only
  // Sent as given, in order. Pairs whose name is not an HTTP token or whose value holds
  // a control character (other than a tab) are skipped. Content-Length and
  // Transfer-Encoding are the client's own business and are never taken from here.
  // Without a content-type none is sent; an Accept of "*/*" is sent unless given.
  util::HeaderMap headers{};
  std::string body{};  // sent when non-empty, and always for POST, PUT and PATCH
  // Limit for the whole exchange (connecting, sending, the head and the whole body);
  // none means no limit beyond the connect bound.
  std::optional<std::chrono::milliseconds> timeout{};
};

namespace detail {
struct ClientCore;
struct Transfer;
}  // namespace detail

// A response whose head has arrived. The body is read once, either whole or chunk by
// chunk; a reader that falls behind pauses the transfer (bounded buffering). Dropping
// the object before the body has ended cancels the transfer. One read at a time.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const;
  // Header names in lower case, values trimmed, in the order received (1xx heads are
  // skipped; only the final head is kept; lines that are not valid headers are dropped).
  const util::HeaderMap& headers() const;

  // The body bytes that arrived since the last call (never empty), std::nullopt once
  // the body has ended, or an error with libcurl's description when the transfer failed
  // (bytes that arrived before the failure are handed out first).
  asio::awaitable<util::Result<std::optional<std::string>>> next_chunk();
  // True when next_chunk would answer at once: body bytes, the body's end or the failure
  // are here already (false when that cannot be told, off the thread that runs the call).
  bool chunk_ready() const;
  // The rest of the body at once (never paused while it is read).
  asio::awaitable<util::Result<std::string>> read_all();
  // From now on a read whose coroutine is cancelled fails without stopping the transfer,
  // which later reads go on with (a relay whose client left once it had its whole answer
  // still reads what the provider reports after it).
  void outlive_cancelled_reads();
  // Stops the transfer now (what the destructor does); later reads fail.
  void cancel();

 private:
  friend class Client;
  ClientResponse(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer);
  void release();
  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<detail::Transfer> transfer_;
};

class Runtime;

class Client {
 public:
  // Builds the client on `executor` (all libcurl work runs on one strand of it).
  static util::Result<Client> create(asio::any_io_executor executor,
                                     ClientOptions options = ClientOptions::from_environment());
  // Builds one multi handle per worker of `runtime`; a call made on a worker runs on that
  // worker's handle, a call from any other thread on the workers' handles in turn. The
  // client must be dropped before the runtime is destroyed.
  static util::Result<Client> create(Runtime& runtime, ClientOptions options = ClientOptions::from_environment());

  // Sends the request and completes once the response head has arrived, whatever its
  // status; fails (before any connection for a refused URL) with libcurl's one-line
  // description. Safe to call from any thread or coroutine, any number at once.
  asio::awaitable<util::Result<ClientResponse>> send(ClientRequest request) const;

  const ClientOptions& options() const;

 private:
  struct Owner;
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// Drops the idle easy handles every live client keeps for reuse, each on its own worker (run
// by the idle memory trim: a burst leaves them and their buffers scattered over the heaps).
void release_idle_client_memory();

}  // namespace http
