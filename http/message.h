// Requests and replies as handlers see them, the same for HTTP/1.1 and HTTP/2.
//
// Over HTTP/2 the head is rebuilt from the pseudo-header fields (":path" is the
// target, ":authority" becomes `host` when absent, cookie crumbs are joined with
// "; "), so handlers cannot tell the two protocols apart except by `protocol()`.
//
// A request carries its head (method, raw target, headers), the peer's address and
// an unread body: nothing of the body is read until the handler asks for it with
// `read_body(limit)` or `body().read_some(...)`, so each handler applies its own limit.
//
// A reply is either whole (`Response::body`) or streamed: the handler returns a
// head plus a producer coroutine that writes chunks through a `BodyWriter`. Each
// write completes once the chunk is handed to the connection (backpressure); when
// the client goes away the producer is cancelled and the producer object, with
// everything it captured, is destroyed, so RAII finalisers run exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace http {

namespace asio = boost::asio;
using Headers = boost::beast::http::fields;
using Field = boost::beast::http::field;
using Method = boost::beast::http::verb;

enum class Protocol { http1_1, http2 };

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// Error text of a body read that went over its limit; callers match on it.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// The unread request body, provided by the connection. Valid only while the
// handler runs (a streaming producer runs after it and must not read it).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual asio::awaitable<util::Result<std::size_t>> read_some(std::span<char> buf) = 0;
  // The declared length (Content-Length), when the client sent one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

class Request {
 public:
  Request() = default;
  Request(Method method, std::string method_text, std::string target, Headers headers,
          asio::ip::tcp::endpoint peer, Protocol protocol, bool secure, BodySource* body);

  Method method() const { return method_; }
  // The method as sent (useful for methods Beast does not know).
  std::string_view method_text() const { return method_text_; }
  // The request target exactly as received ("/path?query").
  std::string_view target() const { return target_; }
  // The path part of the target, raw: never normalised, percent-escapes kept.
  std::string_view path() const;
  // Everything after the first "?", possibly empty; none when the target has no "?".
  std::optional<std::string_view> query() const;
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  const asio::ip::tcp::endpoint& peer() const { return peer_; }
  Protocol protocol() const { return protocol_; }
  bool secure() const { return secure_; }

  // Route parameters, set by the router: percent-decoded; none when the route has
  // no such parameter or its value is not valid UTF-8 (see `param_valid`).
  std::optional<std::string_view> param(std::string_view name) const;
  // False when the parameter exists but did not decode to valid UTF-8.
  bool param_valid(std::string_view name) const;
  struct Param {
    std::string_view name;
    std::string value;  // decoded text; raw text when !valid
    bool valid = true;
  };
  const std::vector<Param>& params() const { return params_; }
  void set_params(std::vector<Param> params) { params_ = std::move(params); }

  // Reads the whole remaining body. A body longer than `limit` fails with an error
  // whose message is "length limit exceeded" (without reading it all when the
  // declared length already says so); a body of exactly `limit` bytes is accepted.
  asio::awaitable<util::Result<std::string>> read_body(std::size_t limit);
  // The unread body stream, for handlers that read it themselves. Never null.
  BodySource& body();

 private:
  Method method_ = Method::unknown;
  std::string method_text_;
  std::string target_;
  Headers headers_;
  asio::ip::tcp::endpoint peer_;
  Protocol protocol_ = Protocol::http1_1;
  bool secure_ = false;
  BodySource* body_ = nullptr;
  std::vector<Param> params_;
};

// Where a streaming producer writes its chunks.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends one chunk to the client at once (an empty chunk sends nothing). Completes
  // when the connection has taken it; fails when the client is gone.
  virtual asio::awaitable<util::Result<void>> write(std::string_view chunk) = 0;
  // Sends what the writer still holds back: the head of a reply that lets its head wait for
  // the first chunk (Response::head_with_first_chunk). Such a producer calls it before it
  // waits for what it relays, so the head never waits on that. Nothing held: completes at once.
  virtual asio::awaitable<util::Result<void>> flush() { co_return util::ok(); }
};

// The body of a streamed reply: a move-only callable run once by the connection
// as `co_await producer(writer)`. Returning an error aborts the reply (on HTTP/1.1
// the connection closes without the final chunk, so the client sees it as cut).
class StreamProducer {
 public:
  StreamProducer() = default;
  template <class F>
  explicit StreamProducer(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The closure stays owned here while the coroutine runs, so captures that the
  // coroutine uses live until it ends, and are destroyed with this object.
  asio::awaitable<util::Result<void>> operator()(BodyWriter& writer) { return impl_->run(writer); }
  void reset() { impl_.reset(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual asio::awaitable<util::Result<void>> run(BodyWriter& writer) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    asio::awaitable<util::Result<void>> run(BodyWriter& writer) override { return f(writer); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

struct Response {
  unsigned status = 200;  // any code 100-999
  Headers headers;
  std::string body;         // the whole body, unless `stream` is set
  StreamProducer stream;    // a streamed body (chunked on HTTP/1.1)
  // A streamed reply on HTTP/1.1 whose head is held until the producer's first chunk, and
  // then leaves with it in one write: the client is sent, and woken for, the head and the
  // first chunk once instead of twice. Its producer flushes the writer before it waits for
  // what it relays, so the head is not held while nothing is coming.
  bool head_with_first_chunk = false;

  bool is_stream() const { return static_cast<bool>(stream); }

  // Plain text with "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // Compact JSON with "application/json".
  static Response json(unsigned status, const util::Json& value);
  // The same for a value whose objects keep their member order (typed records).
  static Response json(unsigned status, const util::OrderedJson& value);
  // No body and no content type.
  static Response empty(unsigned status);
  // A streamed reply; the producer runs after the head is sent (or held, see
  // head_with_first_chunk).
  static Response streaming(unsigned status, Headers headers, StreamProducer producer);
};

// The reason phrase of a status code ("" for codes without a standard phrase).
std::string_view reason_phrase(unsigned status);

}  // namespace http
