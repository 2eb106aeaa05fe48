// Closing a connection without losing the last reply. Internal to the connections.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace http::detail {

// Ends our sending side and drains what the client still sends for a moment
// (at most `limit`, at most 16 MiB): closing with unread input would reset the
// connection, and a reset can destroy a reply the client has not read yet.
inline asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket,
                                          std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), limit);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (drained < 16 * 1024 * 1024) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      drained += n;
    }
  };
  auto ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, drain(), asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace http::detail
