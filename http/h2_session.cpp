// HTTP/2 on nghttp2: request streams become `Request`s handed to the route table,
// each in its own task; replies go out whole or chunk by chunk under the peer's
// flow control, and request bodies come in under ours (a window is returned only
// as the handler reads) and at a least pace (a stream that falls behind gets 408,
// then a reset).
#include "http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/wire.h"
#include "core/util/logging.h"

namespace http::detail {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;

spdlog::logger& logger() { return util::log(util::kHttpTarget); }

std::string_view as_view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Connection-specific fields have no meaning on HTTP/2 and make clients refuse
// the reply; content-length is set here from the body itself.
bool dropped_reply_field(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "content-length";
}

}  // namespace

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), wake(ex) {}

  std::int32_t id;
  // The request head as it arrives.
  std::string method;
  std::string path;
  std::string authority;
  Headers headers;
  std::string cookie;  // the crumbs joined with "; "
  std::size_t header_bytes = 0;
  bool bad_host = false;

  // Request body bytes received and not yet read by the handler.
  std::string in;
  std::size_t in_off = 0;
  bool in_ended = false;

  // The reply: whole (`body`) or streamed (`out` refilled by the producer).
  bool streamed = false;
  std::string body;
  std::size_t body_off = 0;
  std::string out;
  std::size_t out_off = 0;
  bool out_finished = false;

  bool task_running = false;
  bool input_released = false;
  // The body fell behind its least pace: the handler is cancelled, 408 goes out, and the
  // stream is reset once that reply has gone, as the client is still sending.
  bool body_too_slow = false;
  bool closed = false;
  asio::cancellation_signal cancel;
  asio::steady_timer wake;  // the stream task's waits: body data, drained output
};

// The unread request body of one stream.
class H2Body final : public BodySource {
 public:
  H2Body(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> st)
      : session_(std::move(session)), st_(std::move(st)), pace_(session_->body_terms_) {}

  asio::awaitable<util::Result<std::size_t>> read_some(std::span<char> buf) override {
    for (;;) {
      if (detached_) co_return util::Error("the request body is no longer available");
      H2Stream& st = *st_;
      if (st.body_too_slow) co_return session_->give_up_too_slow(st);
      std::size_t avail = st.in.size() - st.in_off;
      if (avail > 0) {
        if (buf.empty()) co_return util::Error("empty read buffer");
        std::size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), st.in.data() + st.in_off, n);
        st.in_off += n;
        if (st.in_off == st.in.size()) {
          st.in.clear();
          st.in_off = 0;
        }
        session_->consume(st.id, n);
        pace_.received(n);
        co_return n;
      }
      if (st.in_ended) co_return std::size_t{0};
      if (st.closed || session_->closed_) co_return util::Error("the stream was reset");
      // Only this wait for the client counts against the body's pace.
      const auto allowance = pace_.allowance();
      if (allowance == BodyPace::Duration::zero()) co_return session_->give_up_too_slow(st);
      const auto began = std::chrono::steady_clock::now();
      st.wake.expires_at(began + allowance);
      co_await st.wake.async_wait(use_tuple);
      pace_.waited(std::chrono::steady_clock::now() - began);
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto it = st_->headers.find(Field::content_length);
    if (it == st_->headers.end()) return std::nullopt;
    std::uint64_t n = 0;
    auto v = it->value();
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
  }

  void detach() { detached_ = true; }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> st_;
  BodyPace pace_;
  bool detached_ = false;
};

// Chunks of a streamed reply: each write waits until the connection has taken
// the chunk into DATA frames, which happens only as the peer's window allows.
class H2Writer final : public BodyWriter {
 public:
  H2Writer(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> st)
      : session_(std::move(session)), st_(std::move(st)) {}

  asio::awaitable<util::Result<void>> write(std::string_view chunk) override {
    H2Stream& st = *st_;
    if (st.closed || session_->closed_) co_return util::Error("the client is gone");
    if (chunk.empty()) co_return util::ok();
    st.out.append(chunk);
    nghttp2_session_resume_data(session_->session_, st.id);
    session_->notify();
    while (st.out_off < st.out.size()) {
      if (st.closed || session_->closed_) co_return util::Error("the client is gone");
      st.wake.expires_at(asio::steady_timer::time_point::max());
      co_await st.wake.async_wait(use_tuple);
    }
    co_return util::ok();
  }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> st_;
};

// nghttp2's C callbacks, with the session as user data.
struct H2Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = self(user);
    s.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id, s.ex_);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // A request's head, or its trailers (which count against the same cap and are dropped).
    const bool head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (!head && frame->headers.cat != NGHTTP2_HCAT_HEADERS) return 0;
    H2Session& s = self(user);
    H2Stream* st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kH2MaxHeaderListSize) {
      // Failing here makes nghttp2 reset the stream (which cancels a running handler) and
      // decode the rest of the block without a callback, and without checking each field: a
      // block of one-byte references to a large table entry would otherwise cost that check
      // on every copy. A stream still in its head never runs.
      if (head) s.streams_.erase(frame->hd.stream_id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!head) return 0;
    std::string_view n = as_view(name, namelen);
    std::string_view v = as_view(value, valuelen);
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") {
        st->method.assign(v);
      } else if (n == ":path") {
        st->path.assign(v);
      } else if (n == ":authority") {
        st->authority.assign(v);
      }
      return 0;
    }
    if (n == "cookie") {
      // Clients may split the cookie header into crumbs; handlers see one field.
      if (!st->cookie.empty()) st->cookie += "; ";
      st->cookie.append(v);
      return 0;
    }
    st->headers.insert(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto it = s.streams_.find(frame->hd.stream_id);
        if (it == s.streams_.end()) return 0;
        std::shared_ptr<H2Stream> st = it->second;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->in_ended = true;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s.start_stream(st);
        } else {
          st->wake.cancel();  // trailers
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (H2Stream* st = s.find(frame->hd.stream_id)) {
            st->in_ended = true;
            st->wake.cancel();
          }
        }
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    H2Session& s = self(user);
    H2Stream* st = s.find(stream_id);
    if (!st || st->input_released) {
      s.pending_consumes_.emplace_back(stream_id, len);
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->wake.cancel();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    H2Session& s = self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<H2Stream> st = std::move(it->second);
    s.streams_.erase(it);
    s.last_active_ = std::chrono::steady_clock::now();
    st->closed = true;
    // Data held for the handler no longer counts against the connection window.
    std::size_t unread = st->in.size() - st->in_off;
    if (unread > 0) s.pending_consumes_.emplace_back(0, unread);
    st->in.clear();
    st->in_off = 0;
    st->input_released = true;
    if (st->task_running) {
      if (error_code != NGHTTP2_NO_ERROR) {
        logger().debug("h2 stream {} reset by the client (error {})", stream_id, error_code);
      }
      st->cancel.emit(asio::cancellation_type::terminal);
    }
    st->wake.cancel();
    return 0;
  }

  // A stream whose body fell behind is reset once its 408 has gone out in full: the client
  // is still sending, and would otherwise hold the stream open.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = self(user).find(frame->hd.stream_id);
    if (st && st->body_too_slow && !st->in_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (!st->streamed) {
      std::size_t n = std::min(length, st->body.size() - st->body_off);
      std::memcpy(buf, st->body.data() + st->body_off, n);
      st->body_off += n;
      if (st->body_off == st->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    std::size_t avail = st->out.size() - st->out_off;
    if (avail == 0) {
      if (st->out_finished) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
      st->wake.cancel();  // the producer's write is complete
      if (st->out_finished) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

std::shared_ptr<H2Session> H2Session::create(asio::any_io_executor ex, RouterPtr router, asio::ip::tcp::endpoint peer,
                                             bool secure, BodyPaceTerms body) {
  std::shared_ptr<H2Session> s(new H2Session(std::move(ex), std::move(router), peer, secure, body));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::on_frame_send);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  // Windows are returned as handlers read, so a slow reader holds the client back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&s->session_, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
  };
  if (nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return nullptr;
  nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return s;
}

H2Session::H2Session(asio::any_io_executor ex, RouterPtr router, asio::ip::tcp::endpoint peer, bool secure,
                     BodyPaceTerms body)
    : ex_(std::move(ex)), router_(std::move(router)), peer_(peer), secure_(secure), body_terms_(body), wake_(ex_) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

H2Stream* H2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::receive(const char* data, std::size_t size) {
  if (closed_) return;
  last_active_ = std::chrono::steady_clock::now();
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  apply_pending_consumes();
  if (rv < 0) {
    logger().debug("h2 connection from {}:{} failed: {}", peer_.address().to_string(), peer_.port(),
                   nghttp2_strerror(static_cast<int>(rv)));
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  notify();
}

bool H2Session::take_output(std::string& out, std::size_t max) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= max) break;
  }
  apply_pending_consumes();
  return true;
}

bool H2Session::want_read() const { return !closed_ && nghttp2_session_want_read(session_) != 0; }
bool H2Session::want_write() const { return !closed_ && nghttp2_session_want_write(session_) != 0; }

void H2Session::close() {
  if (closed_) return;
  closed_ = true;
  // Emitting may resume nothing inline that edits the map, but take a copy anyway.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    if (st->task_running) st->cancel.emit(asio::cancellation_type::terminal);
    st->wake.cancel();
  }
  wake_.cancel();
}

void H2Session::go_away() {
  if (closed_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  notify();
}

void H2Session::consume(std::int32_t id, std::size_t n) {
  if (closed_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  notify();
}

void H2Session::apply_pending_consumes() {
  if (pending_consumes_.empty()) return;
  auto pending = std::move(pending_consumes_);
  pending_consumes_.clear();
  for (auto [id, n] : pending) {
    if (id == 0 || nghttp2_session_consume(session_, id, n) != 0) nghttp2_session_consume_connection(session_, n);
  }
}

// Body bytes the handler left unread are dropped and their window returned, so a
// handler that ignores its body never stalls the other streams.
void H2Session::release_input(H2Stream& st) {
  if (st.input_released) return;
  st.input_released = true;
  std::size_t unread = st.in.size() - st.in_off;
  st.in.clear();
  st.in_off = 0;
  consume(st.id, unread);
}

// The handler is stopped rather than left to act on half a body: cancelling its task makes
// its next wait end it. Its reply is then the 408.
util::Error H2Session::give_up_too_slow(H2Stream& st) {
  if (!st.body_too_slow) {
    st.body_too_slow = true;
    st.cancel.emit(asio::cancellation_type::terminal);
  }
  return util::Error("the request body arrived too slowly");
}

void H2Session::start_stream(const std::shared_ptr<H2Stream>& st) {
  if (!st->cookie.empty()) st->headers.set(Field::cookie, st->cookie);
  // Handlers see one host: the authority. A host field that names another (or two
  // host fields) would let a check and a handler read different hosts.
  const auto hosts = st->headers.count(Field::host);
  if (hosts > 1 || (hosts == 1 && !st->authority.empty() &&
                    !boost::beast::iequals(st->headers.find(Field::host)->value(), st->authority))) {
    st->bad_host = true;
  } else if (!st->authority.empty() && hosts == 0) {
    st->headers.set(Field::host, st->authority);
  }
  st->task_running = true;
  // The completion keeps the stream (and so its cancellation signal, which the
  // spawn machinery touches until it has finished) alive, and lets it go only in
  // a later handler.
  auto ex = ex_;
  asio::co_spawn(ex_, run_stream(shared_from_this(), st),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st, ex](std::exception_ptr) mutable {
                   st->task_running = false;
                   asio::post(ex, [st = std::move(st)] {});
                 }));
}

namespace {

// The route table's reply to one request; none when the handler was cancelled
// because its stream or connection went away.
asio::awaitable<std::optional<Response>> call_handler(const Router& router, Request req, const H2Stream& st,
                                                      const bool& connection_closed) {
  try {
    co_return co_await router.handle(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && (st.closed || connection_closed || st.body_too_slow)) {
      co_return std::nullopt;
    }
    logger().error("handler failed: {}", e.what());
  } catch (const std::exception& e) {
    logger().error("handler failed: {}", e.what());
  } catch (...) {
    logger().error("handler failed with an unknown exception");
  }
  co_return Response::text(500, "Internal Server Error");
}

asio::awaitable<util::Result<void>> call_producer(StreamProducer& producer, BodyWriter& writer) {
  try {
    co_return co_await producer(writer);
  } catch (const std::exception& e) {
    co_return util::Error(e.what());
  } catch (...) {
    co_return util::Error("stream producer failed");
  }
}

}  // namespace

asio::awaitable<void> H2Session::run_stream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
  std::optional<Response> res = co_await self->handle_stream(st);
  if (res && !st->closed && !self->closed_) {
    self->release_input(*st);
    const bool head = st->method == "HEAD";
    self->submit_reply(*st, *res, head);
    if (st->streamed) co_await self->stream_reply(st, std::move(res->stream));
  }
  st->task_running = false;
}

asio::awaitable<std::optional<Response>> H2Session::handle_stream(std::shared_ptr<H2Stream> st) {
  if (st->closed || closed_) co_return std::nullopt;  // reset before the task began
  if (st->path.empty() || st->bad_host) co_return Response::text(400, "Bad Request");
  H2Body body(shared_from_this(), st);
  Request req(boost::beast::http::string_to_verb(st->method), st->method, st->path, std::move(st->headers), peer_,
              Protocol::http2, secure_, &body);
  auto res = co_await call_handler(*router_, std::move(req), *st, closed_);
  body.detach();
  if (st->body_too_slow) co_return Response::text(408, "Request Timeout");
  co_return res;
}

asio::awaitable<void> H2Session::stream_reply(std::shared_ptr<H2Stream> st, StreamProducer producer) {
  H2Writer writer(shared_from_this(), st);
  util::Result<void> result = co_await call_producer(producer, writer);
  producer.reset();  // destroys the producer and what it owns, exactly once
  if (!st->closed && !closed_) finish_reply(*st, static_cast<bool>(result));
}

void H2Session::submit_reply(H2Stream& st, Response& res, bool head) {
  unsigned status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  const bool no_body_status = status < 200 || status == 204 || status == 304;
  char status_text[4];
  std::to_chars(status_text, status_text + 3, status);
  status_text[3] = '\0';

  // Names are lower-cased here; the texts stay alive (and in place: the vector
  // never grows past its reserve) until the submit copies them.
  const auto field_count = static_cast<std::size_t>(std::distance(res.headers.begin(), res.headers.end()));
  std::vector<std::string> names;
  names.reserve(field_count);
  std::vector<nghttp2_nv> nva;
  nva.reserve(field_count + 3);
  auto add = [&nva](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(status_text, 3));
  bool has_date = false;
  for (const auto& f : res.headers) {
    std::string& name = names.emplace_back(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (dropped_reply_field(name)) {
      names.pop_back();
      continue;
    }
    if (name == "date") has_date = true;
    add(name, f.value());
  }
  if (!has_date) add("date", http_date_now());
  std::string length_text;
  if (!res.is_stream() && !no_body_status) {
    length_text = std::to_string(res.body.size());
    add("content-length", length_text);
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = H2Callbacks::read_reply;
  bool with_body = false;
  if (!head && !no_body_status) {
    if (res.is_stream()) {
      st.streamed = true;
      with_body = true;
    } else if (!res.body.empty()) {
      st.body = std::move(res.body);
      with_body = true;
    }
  }
  if (res.is_stream() && !st.streamed) res.stream.reset();
  int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    logger().debug("h2 reply on stream {} refused: {}", st.id, nghttp2_strerror(rv));
    st.streamed = false;
  }
  notify();
}

void H2Session::finish_reply(H2Stream& st, bool ok) {
  if (ok) {
    st.out_finished = true;
    nghttp2_session_resume_data(session_, st.id);
  } else {
    // The reply is cut: the client sees the stream reset, not a clean end.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  }
  notify();
}

}  // namespace http::detail
