// Listener tasks and the per-connection coroutines (plain and TLS).
#include "http/server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <string>
#include <tuple>

#include "http/h1_connection.h"
#include "http/h2_connection.h"
#include "http/runtime.h"
#include "core/util/logging.h"

namespace http {

namespace {

using tcp = asio::ip::tcp;
using detail::use_tuple;
namespace beast = boost::beast;

spdlog::logger& logger() { return util::log(util::kHttpTarget); }

// A failed accept waits this long before the next try; running out of descriptors
// is reported at most once per warning interval.
constexpr std::chrono::milliseconds kAcceptRetryPause{250};
constexpr std::chrono::seconds kAcceptWarningInterval{10};

util::Result<tcp::acceptor> bind_acceptor(const asio::any_io_executor& ex, const tcp::endpoint& addr) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && addr.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::make_error("{} (os error {})", ec.message(), ec.value());
  return acceptor;
}

// Reads until the first bytes either match the HTTP/2 preface in full or differ
// from it; none when the client left first. What was read stays in `buf`.
template <class Stream>
asio::awaitable<std::optional<bool>> opens_with_h2_preface(Stream& stream, beast::flat_buffer& buf) {
  const std::string_view preface = detail::kH2Preface;
  for (;;) {
    auto data = buf.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(seen.size(), preface.size());
    if (seen.substr(0, n) != preface.substr(0, n)) co_return false;
    if (n == preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buf.prepare(4096), use_tuple);
    if (ec) co_return std::nullopt;
    buf.commit(got);
  }
}

// What a connection is allowed: its timeouts, and when it opened.
struct ConnectionTerms {
  detail::ConnectionTimeouts timeouts;
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point first_head_by() const { return opened + timeouts.head; }
};

ConnectionTerms terms_now(const ServeOptions& options) {
  return {{options.head_timeout, options.idle_timeout,
           {options.body_grace, options.body_min_rate, options.body_idle_timeout}},
          std::chrono::steady_clock::now()};
}

// Serves one connection as HTTP/2 or HTTP/1.1, as its first bytes say.
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, tcp::socket& socket, RouterPtr router, tcp::endpoint peer,
                                       bool secure, asio::cancellation_signal* cancel, ConnectionTerms terms) {
  beast::flat_buffer buf;
  std::optional<bool> h2;
  {
    // The first bytes count against the first head's time.
    detail::SocketDeadline deadline(socket, terms.timeouts.head);
    deadline.arm(terms.first_head_by());
    h2 = co_await opens_with_h2_preface(stream, buf);
  }
  if (!h2) co_return;
  if (*h2 && kServeHttp2) {
    co_await detail::serve_h2(stream, std::move(router), peer, secure, buf, terms.timeouts.idle, terms.timeouts.body);
    co_return;
  }
  detail::H1Connection<Stream> conn(stream, socket, std::move(router), peer, secure, cancel, terms.timeouts,
                                    terms.first_head_by());
  conn.buffer() = std::move(buf);
  co_await conn.run();
}

// `slot` counts the connection on its worker until the coroutine ends.
asio::awaitable<void> serve_plain(tcp::socket socket, RouterPtr router, tcp::endpoint peer,
                                  asio::cancellation_signal* cancel, ConnectionTerms terms,
                                  [[maybe_unused]] Runtime::ConnectionSlot slot) {
  co_await serve_connection(socket, socket, std::move(router), peer, false, cancel, terms);
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, RouterPtr router,
                                tcp::endpoint peer, std::chrono::milliseconds handshake_timeout,
                                ConnectionTerms terms, [[maybe_unused]] Runtime::ConnectionSlot slot) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
  asio::steady_timer timer(stream.get_executor(), handshake_timeout);
  auto [order, handshake_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          stream.async_handshake(asio::ssl::stream_base::server, asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0 || handshake_ec) {
    logger().debug("tls handshake with {} failed: {}", endpoint_text(peer),
                   order[0] != 0 ? "timed out" : handshake_ec.message());
    co_return;  // the socket closes with the stream: no reply
  }
  co_await serve_connection(stream, stream.next_layer(), std::move(router), peer, true, nullptr, terms);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Moves an accepted socket onto another worker's loop: the descriptor leaves this loop's
// epoll set and joins the other's.
tcp::socket move_socket(tcp::socket socket, const asio::any_io_executor& to, const tcp& protocol,
                        boost::system::error_code& ec) {
  const auto fd = socket.release(ec);
  tcp::socket moved(to);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return moved;
}

// Spawns the coroutine that serves an accepted connection on the socket's executor.
void start_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, RouterPtr router,
                      tcp::endpoint peer, std::chrono::milliseconds handshake_timeout, ConnectionTerms terms,
                      Runtime::ConnectionSlot slot) {
  auto ex = socket.get_executor();
  if (tls) {
    asio::co_spawn(ex, serve_tls(std::move(socket), std::move(tls), std::move(router), peer, handshake_timeout, terms,
                                 std::move(slot)),
                   asio::detached);
    return;
  }
  // The signal is bound to the connection coroutine's slot; the completion keeps it alive
  // until the spawn machinery is done with it.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto* signal = cancel.get();
  asio::co_spawn(ex, serve_plain(std::move(socket), std::move(router), peer, signal, terms, std::move(slot)),
                 asio::bind_cancellation_slot(signal->slot(), [cancel, ex](std::exception_ptr) mutable {
                   asio::post(ex, [held = std::move(cancel)] {});
                 }));
}

// Accepts until cancelled; a failed accept (out of descriptors and the like) is
// retried after a pause instead of ending the listener. The pending connection
// stays in the backlog meanwhile, so waiting (not retrying at once, which would
// fail again at once) is what keeps the loop from spinning.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, RouterPtr router,
                                  std::shared_ptr<asio::ssl::context> tls, ServeOptions options) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  // A connection lives on one worker of the runtime whose thread runs the listener (see
  // Runtime::place_connection), or on a strand of the listener's own executor when it runs
  // on no runtime worker. It is accepted here and moved only when placed elsewhere.
  const Runtime::Place here = Runtime::current();
  boost::system::error_code protocol_ec;
  const tcp protocol = acceptor.local_endpoint(protocol_ec).protocol();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    std::optional<Runtime::ConnectionSlot> slot;
    std::optional<std::string> thrown;
    try {
      if (here.runtime == nullptr) {
        std::tie(ec, socket) = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (!ec) slot.emplace(socket.get_executor(), nullptr, 0);
      } else {
        std::tie(ec, socket) = co_await acceptor.async_accept(use_tuple);
        if (!ec) slot.emplace(here.runtime->place_connection());
        if (!ec && slot->index() != here.index) socket = move_socket(std::move(socket), slot->executor(), protocol, ec);
      }
    } catch (const std::exception& e) {
      // Whatever handing a connection over throws, the listener stays.
      thrown = e.what();
      ec = asio::error::no_memory;
    }
    if (ec) {
      if (cs.cancelled() != asio::cancellation_type::none || !acceptor.is_open()) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (thrown) {
        logger().error("accept failed: {}", *thrown);
      } else if (!out_of_descriptors(ec)) {
        logger().error("accept error: {}", ec.message());
      } else if (!last_warning || now - *last_warning >= kAcceptWarningInterval) {
        last_warning = now;
        logger().warn("accept failed: {}; new connections wait until descriptors are free", ec.message());
      }
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      auto [pec] = co_await pause.async_wait(use_tuple);
      if (pec) co_return;
      continue;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    tcp::endpoint peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // already gone
    // The connection's coroutine is started by a handler on its own worker, so its frame and
    // what the spawn allocates come from that worker's heap. This thread then allocates little
    // for a connection beyond the socket's registration with the worker's loop, which the loop
    // keeps for reuse once the socket closes: kept between the frames of connections long
    // closed, those registrations would hold pages of this thread's heap after a burst of
    // connections ends.
    auto ex = socket.get_executor();
    asio::post(ex, [socket = std::move(socket), tls, router, peer, terms = terms_now(options), slot = std::move(*slot),
                    handshake_timeout = options.tls_handshake_timeout]() mutable {
      start_connection(std::move(socket), std::move(tls), std::move(router), peer, handshake_timeout, terms,
                       std::move(slot));
    });
  }
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<util::Result<void>> run_http_listener(tcp::endpoint addr, RouterPtr router, ServeOptions options) {
  logger().info("http listening on http://{}", endpoint_text(addr));
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = bind_acceptor(ex, addr);
  if (!acceptor) co_return std::move(acceptor).error();
  if (options.on_listening) options.on_listening(acceptor->local_endpoint());
  co_await accept_loop(*acceptor, std::move(router), nullptr, std::move(options));
  co_return util::ok();
}

asio::awaitable<util::Result<void>> run_https_listener(tcp::endpoint addr, RouterPtr router, std::string cert_path,
                                                       std::string key_path, ServeOptions options) {
  logger().info("https listening on https://{}", endpoint_text(addr));
  auto tls = co_await load_tls_context(std::move(cert_path), std::move(key_path));
  if (!tls) co_return std::move(tls).error();
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = bind_acceptor(ex, addr);
  if (!acceptor) co_return std::move(acceptor).error();
  if (options.on_listening) options.on_listening(acceptor->local_endpoint());
  co_await accept_loop(*acceptor, std::move(router), std::move(*tls), std::move(options));
  co_return util::ok();
}

}  // namespace http
