// One HTTP/2 connection's protocol state, apart from its socket: the nghttp2
// server session, its request streams and the task that runs each stream's
// handler. Internal to the listeners; the socket loops live in h2_connection.h.
//
// Everything here runs on the connection's worker (off a runtime, its strand). The
// stream tasks share the session by shared_ptr, so a task that is still unwinding
// after the socket has gone touches only memory it co-owns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/body_pace.h"
#include "http/router.h"

struct nghttp2_session;

namespace http::detail {

struct H2Stream;

// Concurrent streams a client may open on one connection.
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 100;
// Header list (names and values, plus 32 bytes a field) accepted per request; a stream whose
// header block goes past it is reset at once, and the rest of the block is decoded only as
// far as the header table needs.
inline constexpr std::uint32_t kH2MaxHeaderListSize = 64 * 1024;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // Null when nghttp2 cannot set up a session (out of memory).
  // `body` is the least pace of request bodies (body_pace.h).
  static std::shared_ptr<H2Session> create(asio::any_io_executor ex, RouterPtr router,
                                           asio::ip::tcp::endpoint peer, bool secure, BodyPaceTerms body = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes read from the client. A protocol violation queues GOAWAY and
  // stops reading; the caller keeps writing until nothing is left to send.
  void receive(const char* data, std::size_t size);
  // Appends frames ready to go out (about `max` bytes at most); false on a fatal
  // error, when the connection must close at once.
  bool take_output(std::string& out, std::size_t max);
  bool want_read() const;
  bool want_write() const;
  // The writer sleeps on this timer; `notify` wakes it.
  asio::steady_timer& wake_timer() { return wake_; }
  void notify() { wake_.cancel(); }
  // The connection is gone: every stream handler still running is cancelled.
  void close();
  // When the client last sent something or a stream last ended; whether any stream is open.
  std::chrono::steady_clock::time_point last_active() const { return last_active_; }
  bool has_streams() const { return !streams_.empty(); }
  // Queues GOAWAY (no error) and stops reading: the connection ends once it is flushed.
  void go_away();

 private:
  H2Session(asio::any_io_executor ex, RouterPtr router, asio::ip::tcp::endpoint peer, bool secure,
            BodyPaceTerms body);

  friend struct H2Callbacks;
  friend class H2Body;
  friend class H2Writer;

  H2Stream* find(std::int32_t id);
  void start_stream(const std::shared_ptr<H2Stream>& st);
  static asio::awaitable<void> run_stream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st);
  // Both run inside run_stream, which holds the session: `this` stays valid.
  asio::awaitable<std::optional<Response>> handle_stream(std::shared_ptr<H2Stream> st);
  asio::awaitable<void> stream_reply(std::shared_ptr<H2Stream> st, StreamProducer producer);
  void submit_reply(H2Stream& st, Response& res, bool head);
  void finish_reply(H2Stream& st, bool ok);
  void release_input(H2Stream& st);
  util::Error give_up_too_slow(H2Stream& st);
  void consume(std::int32_t id, std::size_t n);
  void apply_pending_consumes();

  asio::any_io_executor ex_;
  RouterPtr router_;
  asio::ip::tcp::endpoint peer_;
  bool secure_;
  BodyPaceTerms body_terms_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Window updates owed for data that arrived inside nghttp2 callbacks, applied
  // once the callback has returned (stream id 0: the connection alone).
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consumes_;
  asio::steady_timer wake_;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  bool closed_ = false;
};

}  // namespace http::detail
