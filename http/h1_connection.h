// One HTTP/1.1 connection (plain or TLS): reads each request head, hands the
// request to the route table with its body unread, and writes the reply, whole or
// chunk by chunk. Internal to the listeners.
//
// While a handler runs after its request body was read (or when there is none),
// and while a streamed reply is written, the socket is watched, so a client that
// goes away is noticed at once: the handler (or the stream producer) is cancelled
// and destroyed, which runs its finalisers.
//
// A head whose framing two parsers could read differently (a Transfer-Encoding that
// does not end in "chunked", one together with Content-Length, no Host or two) is
// refused with 400 and the connection closed, so no bytes of it can be taken for a
// second request. A connection that holds a descriptor without sending a request
// is closed: the head must be complete within the head timeout of the connection
// opening, or of the first byte after an idle keep-alive pause, which itself ends
// after the idle timeout. A body that falls behind its least pace (body_pace.h) ends its
// handler and gets 408, and the connection is closed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "http/body_pace.h"
#include "http/message.h"
#include "http/router.h"
#include "http/linger.h"
#include "http/wire.h"
#include "core/util/logging.h"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A head larger than this gets 431 and the connection is closed.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Pipelined bytes held while a reply is in progress before the client is dropped.
inline constexpr std::size_t kMaxPipelined = 1024 * 1024;

// How long a connection may take to send a request head, how long a keep-alive
// connection may sit idle between a reply and the next request, and the least pace of a
// request body.
struct ConnectionTimeouts {
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds idle{300'000};
  BodyPaceTerms body{};
};

// Cancels the socket's pending operations when a deadline passes, unless disarmed
// first. Lives on the connection's strand. Deadlines are armed and disarmed twice per
// request, so that only changes what the one timer wait in flight checks when it ends: a
// wait lasts at most `longest_wait` and is renewed while an armed deadline is further off.
// The head and idle deadlines a connection arms are at least `longest_wait` after the start
// of the wait in flight, so a request touches no timer: no cancelled wait to run, no system
// timer to set. Only a body that must be waited for may move the wait to an earlier deadline.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket& socket, std::chrono::milliseconds longest_wait)
      : socket_(socket),
        timer_(socket.get_executor()),
        longest_wait_(std::max(longest_wait, std::chrono::milliseconds(100))),
        state_(std::make_shared<State>()) {}
  ~SocketDeadline() {
    state_->alive = false;
    timer_.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void arm(std::chrono::steady_clock::time_point at) {
    state_->armed = true;
    state_->expired = false;
    state_->deadline = at;
    // A wait in flight that ends by then checks the deadline when it ends; one that would
    // end later is moved to it (which ends it as cancelled and starts another).
    if (!state_->waiting || state_->wait_ends > at) wait_until(at);
  }
  void disarm() { state_->armed = false; }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool alive = true;
    bool armed = false;
    bool expired = false;
    bool waiting = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point wait_ends;
  };

  void wait_until(std::chrono::steady_clock::time_point at) {
    const auto ends = std::min(at, std::chrono::steady_clock::now() + longest_wait_);
    state_->waiting = true;
    state_->wait_ends = ends;
    timer_.expires_at(ends);
    timer_.async_wait([this, state = state_](boost::system::error_code ec) {
      // Cancelled: the deadline object is gone, or a new wait replaced this one.
      if (ec || !state->alive) return;
      state->waiting = false;
      if (!state->armed) return;
      if (std::chrono::steady_clock::now() < state->deadline) {
        wait_until(state->deadline);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds longest_wait_;
  std::shared_ptr<State> state_;
};

// Whether the head's framing is one every reader agrees on: exactly one Host on
// HTTP/1.1 (at most one before), and a Transfer-Encoding only alone and ending in
// "chunked". Anything else could let a proxy in front and this parser split the
// bytes into different requests.
template <class Fields>
bool framing_is_sound(const Fields& msg, unsigned version) {
  const auto hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return false;
  std::string_view last_coding;
  bool has_te = false;
  auto [first, end] = msg.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != end; ++it) {
    has_te = true;
    std::string_view value = it->value();
    auto comma = value.rfind(',');
    std::string_view coding = comma == std::string_view::npos ? value : value.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    last_coding = coding;
  }
  if (!has_te) return true;
  if (msg.count(bhttp::field::content_length) > 0) return false;
  return beast::iequals(last_coding, "chunked");
}

template <class Stream>
class H1Connection {
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  class Body final : public BodySource {
   public:
    Body(H1Connection& conn, Parser& parser, bool expect_continue)
        : conn_(conn), parser_(parser), expect_continue_(expect_continue), pace_(conn.timeouts_.body) {}

    asio::awaitable<util::Result<std::size_t>> read_some(std::span<char> buf) override {
      if (detached_) co_return util::Error("the request body is no longer available");
      if (too_slow_) co_return too_slow_error();
      if (parser_.is_done()) co_return std::size_t{0};
      if (buf.empty()) co_return util::Error("empty read buffer");
      if (expect_continue_) {
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(conn_.stream_, asio::buffer(kContinue), use_tuple);
        if (ec) co_return util::Error(ec.message());
      }
      for (;;) {
        auto& body = parser_.get().body();
        body.data = buf.data();
        body.size = buf.size();
        body.more = true;
        boost::system::error_code ec;
        if (!conn_.parse_buffered(parser_, ec)) {
          // Only this wait for the client counts against the body's pace.
          const auto allowance = pace_.allowance();
          if (allowance == BodyPace::Duration::zero()) co_return give_up_too_slow();
          const auto began = std::chrono::steady_clock::now();
          conn_.deadline_.arm(began + allowance);
          std::tie(ec, std::ignore) =
              co_await bhttp::async_read_some(conn_.stream_, conn_.buffer_, parser_, use_tuple);
          conn_.deadline_.disarm();
          pace_.waited(std::chrono::steady_clock::now() - began);
          if (ec && conn_.deadline_.expired()) co_return give_up_too_slow();
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          failed_ = true;
          co_return util::Error(ec.message());
        }
        std::size_t got = buf.size() - parser_.get().body().size;
        pace_.received(got);
        if (parser_.is_done()) conn_.on_body_done();
        if (got > 0 || parser_.is_done()) co_return got;
      }
    }

    std::optional<std::uint64_t> declared_length() const override {
      auto n = parser_.content_length();
      if (!n) return std::nullopt;
      return *n;
    }

    bool done() const { return parser_.is_done() && !failed_; }
    // The body fell behind its least pace: the connection answers 408 and closes.
    bool too_slow() const { return too_slow_; }
    void detach() { detached_ = true; }

   private:
    static util::Error too_slow_error() { return util::Error("the request body arrived too slowly"); }

    // The handler is stopped rather than left to act on half a body: its next wait ends it.
    util::Error give_up_too_slow() {
      too_slow_ = true;
      failed_ = true;
      conn_.on_body_too_slow();
      return too_slow_error();
    }

    H1Connection& conn_;
    Parser& parser_;
    bool expect_continue_;
    BodyPace pace_;
    bool failed_ = false;
    bool too_slow_ = false;
    bool detached_ = false;
  };

  class Writer final : public BodyWriter {
   public:
    Writer(H1Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
    asio::awaitable<util::Result<void>> write(std::string_view chunk) override {
      if (failed_) co_return util::Error("the client is gone");
      if (chunk.empty()) co_return util::ok();
      if (!chunked_) co_return co_await send(asio::buffer(chunk));
      char size_line[24];
      std::size_t len = chunk_size_line(chunk.size(), size_line);
      // A held head goes first, in the same write (it is empty when none is held).
      co_return co_await send(std::array<asio::const_buffer, 4>{
          asio::buffer(held_head_), asio::buffer(size_line, len), asio::buffer(chunk), asio::buffer("\r\n", 2)});
    }
    asio::awaitable<util::Result<void>> flush() override { return send_held(std::string_view()); }

    // Keeps the reply's head for the first chunk (chunked replies only).
    void hold_head(std::string head) { held_head_ = std::move(head); }
    // Sends the held head, if any, followed by `then` (the final chunk of a reply that wrote
    // none), in one write; only `then` when the head has gone already.
    asio::awaitable<util::Result<void>> send_held(std::string_view then) {
      if (failed_) co_return util::Error("the client is gone");
      if (held_head_.empty() && then.empty()) co_return util::ok();
      co_return co_await send(std::array<asio::const_buffer, 2>{asio::buffer(held_head_), asio::buffer(then)});
    }
    bool failed() const { return failed_; }

   private:
    // Writes `buffers` whole (the held head, if it is among them, has then gone); a failed
    // write means the client is gone, and every later one fails at once.
    template <class Buffers>
    asio::awaitable<util::Result<void>> send(Buffers buffers) {
      auto [ec, n] = co_await asio::async_write(conn_.stream_, buffers, use_tuple);
      held_head_.clear();
      if (ec) {
        failed_ = true;
        co_return util::Error(ec.message());
      }
      co_return util::ok();
    }

    H1Connection& conn_;
    bool chunked_;
    bool failed_ = false;
    std::string held_head_;
  };

 public:
  // `cancel` is the signal bound to the connection coroutine's cancellation slot
  // (null: none); on plain TCP it is how a vanished client cancels the handler.
  // `first_head_by` is when the first request head must be complete (the connection
  // opened `timeouts.head` before it).
  H1Connection(Stream& stream, tcp::socket& socket, RouterPtr router, tcp::endpoint peer, bool secure,
               asio::cancellation_signal* cancel = nullptr, ConnectionTimeouts timeouts = {},
               std::chrono::steady_clock::time_point first_head_by = std::chrono::steady_clock::time_point::max())
      : stream_(stream),
        socket_(socket),
        router_(std::move(router)),
        peer_(peer),
        secure_(secure),
        cancel_(cancel),
        timeouts_(timeouts),
        head_by_(first_head_by),
        deadline_(socket, timeouts.head),
        body_done_(socket.get_executor()) {}

  beast::flat_buffer& buffer() { return buffer_; }

  // Serves requests until the client closes, asks to close, or an error occurs.
  asio::awaitable<void> run() {
    for (;;) {
      bool keep_going = co_await serve_one();
      if (!keep_going) break;
    }
  }

 private:
  // One request and its reply; false when the connection must end.
  asio::awaitable<bool> serve_one() {
    if (served_any_) {
      // A keep-alive pause: wait for the next request's first byte, at most the idle
      // timeout; from that byte on the head has the head timeout to arrive.
      if (buffer_.size() == 0) {
        deadline_.arm(std::chrono::steady_clock::now() + timeouts_.idle);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), use_tuple);
        deadline_.disarm();
        if (ec) co_return false;  // closed, failed or idle too long: nothing to answer
        buffer_.commit(n);
      }
      head_by_ = std::chrono::steady_clock::now() + timeouts_.head;
    }
    served_any_ = true;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    deadline_.arm(head_by_);
    boost::system::error_code ec;
    if (!parse_buffered(parser, ec)) {
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
    }
    deadline_.disarm();
    if (ec) {
      if (deadline_.expired()) {
        // A head begun and never finished gets its status; silence just a close.
        if (buffer_.size() > 0 || parser.got_some()) co_await write_refusal(408, "Request Timeout");
      } else if (ec == bhttp::error::header_limit) {
        co_await write_refusal(431, "Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                 ec.category() != asio::error::get_ssl_category() && buffer_.size() > 0) {
        co_await write_refusal(400, "Bad Request");
      }
      co_return false;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    if (!framing_is_sound(msg, version)) {
      co_await write_refusal(400, "Bad Request");
      co_return false;
    }
    const bool keep_alive = msg.keep_alive();
    bool expect_continue = false;
    if (version >= 11) {
      auto it = msg.find(bhttp::field::expect);
      expect_continue = it != msg.end() && beast::iequals(it->value(), "100-continue");
    }
    Method method = msg.method();
    std::string method_text(msg.method_string());
    std::string target(msg.target());
    Headers headers(std::move(static_cast<Headers&>(msg)));

    Body body(*this, parser, expect_continue && !parser.is_done());
    body_done_.expires_at(asio::steady_timer::time_point::max());
    const bool head = method == Method::head;
    Request req(method, std::move(method_text), std::move(target), std::move(headers), peer_,
                Protocol::http1_1, secure_, &body);

    // Run the handler; watch for the client going away once its body is read.
    Response response;
    if (cheap_watch()) {
      if (watch_.use_count() != 1) watch_ = std::make_shared<ClientWatch>();
      *watch_ = ClientWatch{};
      if (parser.is_done()) start_watch();
      response = co_await run_handler(std::move(req));
      const bool gone = watch_->gone;
      stop_watch();
      body.detach();
      if (gone) co_return false;  // the handler was cancelled
      if (body.too_slow()) {
        // The handler was cancelled through the connection's own slot; the refusal still goes out.
        co_await asio::this_coro::reset_cancellation_state();
        co_await write_refusal(408, "Request Timeout");
        co_return false;
      }
    } else {
      auto ex = co_await asio::this_coro::executor;
      auto [order, e0, handled, e1] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, run_handler(std::move(req)), asio::deferred),
              asio::co_spawn(ex, watch_client(&body), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      body.detach();
      if (body.too_slow()) {
        co_await write_refusal(408, "Request Timeout");
        co_return false;
      }
      if (order[0] == 1) co_return false;  // the client is gone; the handler was cancelled
      response = std::move(handled);
    }

    // A body left unread (or half read) ends the connection after the reply.
    bool close = !keep_alive || !body.done();
    bool ok = co_await write_response(response, version, head, close);
    if (!ok) co_return false;
    if (close) {
      co_await linger_close(socket_);
      co_return false;
    }
    co_return true;
  }

  // Parses what the buffer already holds, as the asynchronous read would before reading
  // more: true when that settles the read (the parser has what it was asked for, or an
  // error), false when bytes must be read. A small request usually arrives whole, head and
  // body in one read; an asynchronous read that needs no bytes still hands its completion
  // to the next turn of the loop, which first polls the loop's descriptors once more.
  bool parse_buffered(Parser& parser, boost::system::error_code& ec) {
    if (buffer_.size() == 0) return false;
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    // Nothing taken and no error: left to the asynchronous read, never looped on here.
    if (ec != bhttp::error::need_more && (ec || used > 0)) return true;
    ec = {};
    return false;
  }

  asio::awaitable<Response> run_handler(Request req) {
    Response res;
    try {
      res = co_await router_->handle(std::move(req));
    } catch (const boost::system::system_error& e) {
      // Cancelled because the client went away: nobody will read this reply.
      if (e.code() != asio::error::operation_aborted) {
        util::log(util::kHttpTarget).error("handler failed: {}", e.what());
      }
      res = Response::text(500, "Internal Server Error");
    } catch (const std::exception& e) {
      util::log(util::kHttpTarget).error("handler failed: {}", e.what());
      res = Response::text(500, "Internal Server Error");
    } catch (...) {
      util::log(util::kHttpTarget).error("handler failed with an unknown exception");
      res = Response::text(500, "Internal Server Error");
    }
    co_return res;
  }

  // On plain TCP the handler runs inline, and a readiness wait on the socket
  // (no bytes consumed, no extra task) tells when the client closes: then the
  // connection coroutine is cancelled through its slot, which cancels whatever
  // the handler awaits. TLS bytes cannot be peeked, so TLS keeps a reading task.
  struct ClientWatch {
    bool active = false;
    bool waiting = false;
    bool gone = false;
  };

  bool cheap_watch() const { return std::is_same_v<Stream, tcp::socket> && cancel_ != nullptr; }

  void on_body_done() {
    body_done_.cancel();
    if (cheap_watch() && watch_) start_watch();
  }

  // Ends the handler whose body fell behind: on plain TCP through the connection's slot (the
  // handler runs inline), else by waking the watch, whose end makes the group cancel it.
  void on_body_too_slow() {
    if (cheap_watch()) {
      cancel_->emit(asio::cancellation_type::terminal);
    } else {
      body_done_.cancel();
    }
  }

  void start_watch() {
    if (watch_->active) return;
    watch_->active = true;
    watch_->waiting = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [watch = watch_, cancel = cancel_, fd = socket_.native_handle()](boost::system::error_code ec) {
                         watch->waiting = false;
                         if (ec || !watch->active) return;
                         // Readable: either the client closed (or reset), or its next
                         // request came early, which says nothing about leaving.
                         char byte = 0;
                         ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
                         watch->gone = true;
                         cancel->emit(asio::cancellation_type::terminal);
                       });
  }

  void stop_watch() {
    if (!watch_->active) return;
    watch_->active = false;
    if (watch_->waiting) {
      boost::system::error_code ec;
      socket_.cancel(ec);
    }
  }

  // Completes when the client closes or errs (or floods pipelined bytes). When the
  // other branch of the group finishes first, the group cancels this one; the
  // cancellation state is checked before every wait because a cancellation that
  // arrives between two reads would otherwise be missed.
  asio::awaitable<void> watch_client(Body* body) {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (body && !body->done()) {
      if (cs.cancelled() != asio::cancellation_type::none || body->too_slow()) co_return;
      co_await body_done_.async_wait(use_tuple);
    }
    for (;;) {
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), use_tuple);
      if (ec) co_return;
      buffer_.commit(n);
      if (buffer_.size() > kMaxPipelined) co_return;
    }
  }

  asio::awaitable<bool> write_response(Response& res, unsigned version, bool head, bool close) {
    const bool no_body_status = res.status < 200 || res.status == 204 || res.status == 304;
    std::string head_text;
    head_text.reserve(256);
    if (res.is_stream()) {
      const bool chunked = version >= 11;
      if (!chunked) close = true;
      build_head(head_text, res, version, close, no_body_status ? HeadLength::none
                                                  : chunked   ? HeadLength::chunked
                                                              : HeadLength::none);
      const bool body = !head && !no_body_status;
      Writer writer(*this, chunked);
      if (chunked && body && res.head_with_first_chunk) {
        writer.hold_head(std::move(head_text));
      } else {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_text), use_tuple);
        if (ec) co_return false;
      }
      if (!body) {
        res.stream.reset();
        co_return !close;
      }
      auto ex = co_await asio::this_coro::executor;
      auto [order, e0, result, e1] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, run_producer(res.stream, writer), asio::deferred),
              asio::co_spawn(ex, watch_client(nullptr), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      res.stream.reset();  // destroys the producer and what it owns, exactly once
      if (order[0] == 1 || writer.failed()) co_return false;
      if (!result) {
        // A reply that failed before its first chunk still begins as one that failed later
        // does: the head, then a body cut off by the close.
        auto sending = writer.send_held(std::string_view());
        co_await std::move(sending);
        co_return false;
      }
      if (chunked) {
        auto sending = writer.send_held(std::string_view("0\r\n\r\n", 5));
        if (auto sent = co_await std::move(sending); !sent) co_return false;
      }
      co_return !close;
    }

    build_head(head_text, res, version, close,
               no_body_status ? HeadLength::none : HeadLength::fixed);
    if (head || no_body_status) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_text), use_tuple);
      co_return !ec;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_text), asio::buffer(res.body)};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, use_tuple);
    co_return !ec;
  }

  asio::awaitable<util::Result<void>> run_producer(StreamProducer& producer, Writer& writer) {
    try {
      co_return co_await producer(writer);
    } catch (const std::exception& e) {
      util::log(util::kHttpTarget).debug("stream producer ended: {}", e.what());
      co_return util::Error(e.what());
    } catch (...) {
      co_return util::Error("stream producer failed");
    }
  }

  asio::awaitable<void> write_refusal(unsigned status, std::string_view text) {
    Response res = Response::text(status, std::string(text));
    std::string head_text;
    build_head(head_text, res, 11, true, HeadLength::fixed);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_text), asio::buffer(res.body)};
    co_await asio::async_write(stream_, bufs, use_tuple);
    co_await linger_close(socket_);
  }

  Stream& stream_;
  tcp::socket& socket_;
  RouterPtr router_;
  tcp::endpoint peer_;
  bool secure_;
  asio::cancellation_signal* cancel_;
  ConnectionTimeouts timeouts_;
  std::chrono::steady_clock::time_point head_by_;
  bool served_any_ = false;
  SocketDeadline deadline_;
  std::shared_ptr<ClientWatch> watch_;  // shared with a pending readiness wait
  beast::flat_buffer buffer_;
  asio::steady_timer body_done_;
};

}  // namespace http::detail
