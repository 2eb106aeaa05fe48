// The socket side of an HTTP/2 connection (plain or TLS): one loop reads and
// feeds nghttp2, one writes whatever it has to send and sleeps until woken.
// Internal to the listeners.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <chrono>
#include <string>

#include "http/h2_session.h"
#include "http/linger.h"

namespace http::detail {

// The client's connection preface; a connection that opens with it speaks HTTP/2.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Stream>
asio::awaitable<void> h2_read_loop(Stream& stream, H2Session& session, bool& peer_gone) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::array<char, 16 * 1024> buf;
  while (session.want_read()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      peer_gone = true;
      co_return;
    }
    session.receive(buf.data(), n);
  }
  // Nothing more to read (GOAWAY queued): give the writer time to flush, at most
  // a few seconds; it ends the connection when done.
  asio::steady_timer linger(stream.get_executor(), std::chrono::seconds(5));
  co_await linger.async_wait(use_tuple);
}

template <class Stream>
asio::awaitable<void> h2_write_loop(Stream& stream, H2Session& session) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::string out;
  for (;;) {
    out.clear();
    if (!session.take_output(out, 64 * 1024)) co_return;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
      if (ec) co_return;
      continue;
    }
    if (!session.want_read() && !session.want_write()) co_return;
    session.wake_timer().expires_at(asio::steady_timer::time_point::max());
    co_await session.wake_timer().async_wait(use_tuple);
  }
}

// Says GOAWAY once the connection has had no open stream and no input for `idle`;
// returns only when cancelled.
template <class Stream>
asio::awaitable<void> h2_idle_watch(Stream& stream, H2Session& session, std::chrono::milliseconds idle) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(stream.get_executor());
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto due = session.last_active() + idle;
    if (session.has_streams() || now < due) {
      // A stream may run long without a byte from the client: look again later, never in a loop.
      timer.expires_at(session.has_streams() ? now + idle : due);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      continue;
    }
    session.go_away();
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
    co_return;
  }
}

// Serves HTTP/2 on `stream`; `pending` holds bytes already read (the preface).
template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, RouterPtr router, asio::ip::tcp::endpoint peer, bool secure,
                               boost::beast::flat_buffer& pending,
                               std::chrono::milliseconds idle = std::chrono::minutes(5), BodyPaceTerms body = {}) {
  auto session = H2Session::create(stream.get_executor(), std::move(router), peer, secure, body);
  if (!session) co_return;
  auto first = pending.data();
  session->receive(static_cast<const char*>(first.data()), first.size());
  pending.consume(first.size());
  auto ex = stream.get_executor();
  bool peer_gone = false;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, h2_read_loop(stream, *session, peer_gone), asio::deferred),
      asio::co_spawn(ex, h2_write_loop(stream, *session), asio::deferred),
      asio::co_spawn(ex, h2_idle_watch(stream, *session, idle), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  session->close();
  if (!peer_gone) co_await linger_close(boost::beast::get_lowest_layer(stream), std::chrono::seconds(1));
}

}  // namespace http::detail
