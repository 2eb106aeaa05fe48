// Streamed replies: passed through or translated, chunk by chunk.
#include "server/proxy/relay_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/proxy/reply_shape.h"
#include "core/stream/observer.h"
#include "core/stream/relayed_stream.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "server/proxy/relay_common.h"
#include "server/replies.h"

namespace road {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Everything one streamed reply holds while it runs. Members are destroyed in reverse order:
// the provider's transfer is cancelled first, then the finaliser accounts an unfinished
// reply, then the activity guard gives its counts back.
struct RelayState {
  RelayState(http::ClientResponse body, NetworkByteRecorder bytes, StreamingResponseFinalizer accounting,
             std::optional<RequestActivityGuard> held, ApiProtocol watched,
             std::optional<stream::CrossProtocolStreamTransformer> translator, bool hide_usage_chunks)
      : guard(std::move(held)),
        recorder(std::move(bytes)),
        finalizer(std::move(accounting)),
        stream(watched, std::move(translator), hide_usage_chunks),
        upstream(std::move(body)) {
    stream.collect(finalizer.collapse());
    stream.collect_client(finalizer.client_collapse());
  }

  std::optional<RequestActivityGuard> guard;
  NetworkByteRecorder recorder;
  StreamingResponseFinalizer finalizer;
  // The provider's stream, framed and parsed once for the observer and the translator. A
  // Chat stream passed to a client that did not ask for usage has its usage-only chunk (there
  // because the gateway asked for it) left out.
  stream::RelayedStream stream;
  // Characters split between two network chunks are joined before anything reads the text.
  util::Utf8StreamDecoder decoder;
  // What goes to the client from one piece (translated frames, or events without the usage
  // chunk); kept from piece to piece so its memory is reused.
  std::string out;
  http::ClientResponse upstream;
  // The cancellation state of the task running the relay, set when it starts.
  asio::cancellation_state cancel;
  // Set once the client was sent its terminal event: from then on it has a complete answer.
  bool answer_sent = false;
  // Set once the writer was flushed: the reply's head has left, with a chunk or alone.
  bool writer_flushed = false;
};

const stream::SseStreamObserver& observer(const RelayState& s) { return s.stream.observer(); }

// Hands the relay's first output and usage so far to the accounting.
void note_progress(RelayState& s, stream::RelayedStream::Flags flags) {
  s.finalizer.set_usage(observer(s).usage_stats());
  if (flags.first) s.finalizer.mark_first_output();
}

// The client was sent the last event of its whole answer. Should it leave now, the relay reads
// on for what the provider still reports (see read_rest_unsent), so its leaving no longer stops
// the provider's transfer.
void note_answer_sent(RelayState& s) {
  if (std::exchange(s.answer_sent, true)) return;
  s.upstream.outlive_cancelled_reads();
}

// The provider's bytes of a piece up to where its decoded text ends at `text_end`, when the
// two line up (no byte was replaced); the whole piece otherwise.
std::string_view raw_prefix(std::string_view raw, size_t held_before, size_t held_after, size_t text_size,
                            size_t text_end) {
  if (held_before + raw.size() - held_after != text_size || text_end < held_before) return raw;
  return raw.substr(0, std::min(raw.size(), text_end - held_before));
}

// True once the server has cancelled the relay because the client went away. Cancellation
// is reported as failed waits, not exceptions (see run_relay_to_its_end), and one that lands
// between two waits reaches neither, so every wait is preceded by this check.
bool client_gone(const RelayState& s) { return s.cancel.cancelled() != asio::cancellation_type::none; }

awaitable<util::Result<void>> write_to_client(const RelayState& s, http::BodyWriter& writer, std::string_view bytes) {
  if (client_gone(s)) co_return util::Error("the client is gone");
  auto writing = writer.write(bytes);
  co_return co_await std::move(writing);
}

// Ends a stream whose provider broke a bound: the transfer stops, the request is accounted
// as a 502 with the reason, and the client gets its dialect's error event as the last one.
awaitable<util::Result<void>> end_with_broken_bound(RelayState& s, std::string reason, http::BodyWriter& writer) {
  s.upstream.cancel();
  const ApiProtocol dialect = s.stream.client_protocol();
  std::string event = stream::client_error_frame(dialect, stream::gateway_stream_error(dialect, reason));
  // A relayed stream may have left the client inside an event: a blank line ends it first.
  if (s.stream.translator() == nullptr) event.insert(0, "\n\n");
  s.recorder.record(event.size());
  s.finalizer.capture_client(event);
  auto failing = s.finalizer.fail(502, std::move(reason), "upstream");
  co_await std::move(failing);
  s.guard.reset();
  auto writing = write_to_client(s, writer, event);
  (void)co_await std::move(writing);  // nothing is left to do for a client that is gone
  co_return util::Result<void>{};
}

// Writes bytes passed through to the client, counted and captured as `text`.
awaitable<util::Result<void>> pass_to_client(RelayState& s, std::string_view bytes, std::string_view text,
                                             http::BodyWriter& writer) {
  s.finalizer.capture_client(text);
  if (bytes.empty()) co_return util::Result<void>{};
  s.recorder.record(bytes.size());
  auto writing = write_to_client(s, writer, bytes);
  co_return co_await std::move(writing);
}

// The most of the provider's text read into s.out at a time. A reader that falls behind is
// handed what the provider sent meanwhile in one piece (up to the client's buffering bound);
// read whole, its translated frames or its copy without the usage chunk would be held beside
// it while a slow client takes them.
constexpr size_t kSliceBytes = 64 * 1024;
// What s.out keeps between pieces: its memory is reused, unless one long event made it large.
constexpr size_t kKeptOutBytes = 2 * kSliceBytes;

// Sends what the reader made of one slice (s.out, all its events at once: one write instead of
// one per event; nothing waits for later pieces).
awaitable<util::Result<void>> send_out(RelayState& s, http::BodyWriter& writer) {
  if (s.out.empty()) co_return util::Result<void>{};
  auto passing = pass_to_client(s, s.out, s.out, writer);
  auto passed = co_await std::move(passing);
  s.out.clear();
  if (s.out.capacity() > kKeptOutBytes) std::string().swap(s.out);
  co_return passed;
}

// Relays a piece whose events the reader writes into s.out (translated, or without the usage
// chunk), a slice at a time, so what it writes is never much more than a slice. Stops after the
// provider's error event; a slice holding an event past its bound is not sent (the caller ends
// the stream).
awaitable<util::Result<void>> relay_read_piece(RelayState& s, std::string_view text, http::BodyWriter& writer) {
  const stream::CrossProtocolStreamTransformer* translator = s.stream.translator();
  while (!text.empty()) {
    // Cut anywhere, as the provider's pieces are: the reader holds an event's start until its end.
    std::string_view slice = text.substr(0, kSliceBytes);
    text.remove_prefix(slice.size());
    const bool failed_before = observer(s).error().has_value();
    s.out.clear();
    note_progress(s, s.stream.push(slice, s.out));
    const bool failed_here = !failed_before && observer(s).error().has_value();
    if (failed_here) slice = slice.substr(0, std::min(slice.size(), observer(s).error_end()));
    if (translator == nullptr) {
      if (s.stream.overflowed()) co_return util::Result<void>{};
    } else {
      s.finalizer.capture_upstream(slice);
    }
    auto sending = send_out(s, writer);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    if (translator != nullptr ? translator->answer_complete() : observer(s).terminal_event_seen()) {
      note_answer_sent(s);
    }
    if (failed_here) break;
  }
  co_return util::Result<void>{};
}

// One piece of the provider's stream: `raw` is what arrived (none for the decoder's final
// flush), `text` its decoded form, `held_before` the bytes the decoder held before it. A piece
// holding the provider's error event is relayed only up to that event: the stream ends there.
awaitable<util::Result<void>> relay_piece(RelayState& s, const std::string* raw, std::string_view text,
                                          size_t held_before, http::BodyWriter& writer) {
  if (s.stream.translator() != nullptr || s.stream.hides_usage_chunks()) {
    auto relaying = relay_read_piece(s, text, writer);
    co_return co_await std::move(relaying);
  }
  // Passed through: the provider's own bytes go out as they came.
  const bool failed_before = observer(s).error().has_value();
  s.out.clear();
  if (!text.empty()) note_progress(s, s.stream.push(text, s.out));
  const bool failed_here = !failed_before && observer(s).error().has_value();
  const size_t decoded_size = text.size();
  if (failed_here) text = text.substr(0, std::min(text.size(), observer(s).error_end()));
  if (s.stream.overflowed()) co_return util::Result<void>{};  // the caller ends the stream
  std::string_view bytes;
  if (raw != nullptr) {
    bytes = failed_here ? raw_prefix(*raw, held_before, s.decoder.pending_size(), decoded_size, text.size())
                        : std::string_view(*raw);
  }
  auto passing = pass_to_client(s, bytes, text, writer);
  auto written = co_await std::move(passing);
  if (written && observer(s).terminal_event_seen()) note_answer_sent(s);
  co_return written;
}

// Accounts a reply that ended here with what the provider sent: as the provider's error when
// its stream reported one (the client already had it in its own dialect), else as it ended.
awaitable<void> account_end(RelayState& s) {
  s.finalizer.set_usage(observer(s).usage_stats());
  if (const auto& error = observer(s).error()) {
    auto failing = s.finalizer.fail(502, error->message, "upstream");
    co_await std::move(failing);
  } else {
    auto finishing = s.finalizer.finish();
    co_await std::move(finishing);
  }
  s.guard.reset();
}

// How much of its stream a provider may still send, and for how long, once the client has
// left with its whole answer: the reading goes on only for the usage it reports.
constexpr std::size_t kUnsentReadBytes = 1024 * 1024;
constexpr std::chrono::seconds kUnsentReadTime{10};

// Reads the rest of the provider's stream after the client left with its whole answer, up to
// the provider's last event, the end of its body, or the bounds above, for the observer alone:
// a provider that reports usage after the client's last event (a Chat provider's usage chunk
// follows the chunk with the finish reason) has it counted. A failed read ends it quietly. Run
// apart from the relay's cancellation, which the client's leaving has set off already.
awaitable<void> read_rest_unsent(RelayState& s) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kUnsentReadTime);
  std::size_t read = 0;
  while (read < kUnsentReadBytes && !observer(s).last_event_seen() && !observer(s).error()) {
    auto reading = s.upstream.next_chunk() || deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await std::move(reading);
    if (outcome.index() != 0) break;  // out of time
    auto& chunk = std::get<0>(outcome);
    if (!chunk || !*chunk) break;
    read += (*chunk)->size();
    s.out.clear();
    std::string decoded = s.decoder.decode(**chunk);
    note_progress(s, s.stream.push(decoded, s.out));
  }
  s.out.clear();
}

// The client is gone. One that was already sent its terminal event had a complete answer: the
// provider's stream is read on for its usage, the reply is accounted as the provider's and the
// relay stops without an error. Otherwise the failure goes up, and dropping the state accounts
// the request as the client's.
awaitable<util::Result<void>> client_left(RelayState& s, util::Error error) {
  if (!s.answer_sent) co_return error;
  if (!observer(s).last_event_seen() && !observer(s).error()) {
    s.stream.stop_giving_out();
    auto reading = asio::co_spawn(co_await asio::this_coro::executor, read_rest_unsent(s),
                                  asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(reading);
  }
  auto accounting = account_end(s);
  co_await std::move(accounting);
  co_return util::Result<void>{};
}

awaitable<util::Result<void>> run_relay(RelayState& s, http::BodyWriter& writer) {
  s.cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (client_gone(s)) {
      auto leaving = client_left(s, util::Error("the client is gone"));
      co_return co_await std::move(leaving);
    }
    if (!s.writer_flushed && !s.upstream.chunk_ready()) {
      // The reply's head, held for the first chunk, leaves now rather than wait on the provider.
      s.writer_flushed = true;
      auto flushing = writer.flush();
      if (auto flushed = co_await std::move(flushing); !flushed) {
        auto leaving = client_left(s, std::move(flushed).error());
        co_return co_await std::move(leaving);
      }
    }
    auto reading = s.upstream.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      // A read cut short because the client went away is not the provider's failure:
      // dropping the relay accounts the request as the client's.
      if (client_gone(s)) {
        auto leaving = client_left(s, std::move(chunk).error());
        co_return co_await std::move(leaving);
      }
      std::string message = fmt::format("upstream stream read failed: {}", chunk.error().message);
      if (observer(s).terminal_event_seen()) {
        // The answer is whole; a translated stream still waiting for its close gets it now.
        if (s.stream.translator() != nullptr) {
          s.out.clear();
          (void)s.stream.finish(s.out, false);
          auto sending = send_out(s, writer);
          auto sent = co_await std::move(sending);
          (void)sent;  // a client gone by now still had its answer
        }
        auto accounting = account_end(s);
        co_await std::move(accounting);
        util::log(util::kServerTarget)
            .warn("ignoring upstream stream read error after terminal SSE event error={}", message);
        co_return util::Result<void>{};
      }
      auto failing = s.finalizer.fail(502, message, "upstream");
      co_await std::move(failing);
      s.guard.reset();
      co_return util::Error(std::move(message));
    }
    if (!*chunk) break;
    const size_t held_before = s.decoder.pending_size();
    // A piece of whole, valid UTF-8 with nothing held before it decodes to itself (and leaves
    // nothing held): it is read in place instead of copied.
    std::string decoded;
    std::string_view text = **chunk;
    if (held_before != 0 || !util::is_valid_utf8(text)) {
      decoded = s.decoder.decode(**chunk);
      text = decoded;
    }
    auto relaying = relay_piece(s, &**chunk, text, held_before, writer);
    auto relayed = co_await std::move(relaying);
    if (!relayed) {
      auto leaving = client_left(s, std::move(relayed).error());
      co_return co_await std::move(leaving);
    }
    if (auto broken = s.stream.broken_bound()) {
      auto ending = end_with_broken_bound(s, std::move(*broken), writer);
      co_return co_await std::move(ending);
    }
    if (observer(s).error()) {
      // The provider's error event ends the stream: the client has it, nothing more is read.
      auto accounting = account_end(s);
      co_await std::move(accounting);
      co_return util::Result<void>{};
    }
  }

  // The provider's body has ended.
  std::string rest = s.decoder.finish();
  if (!rest.empty()) {
    auto relaying = relay_piece(s, nullptr, rest, 0, writer);
    auto relayed = co_await std::move(relaying);
    if (!relayed) {
      auto leaving = client_left(s, std::move(relayed).error());
      co_return co_await std::move(leaving);
    }
  }
  if (!observer(s).error()) {
    s.out.clear();
    note_progress(s, s.stream.finish(s.out));
    auto sending = send_out(s, writer);
    auto sent = co_await std::move(sending);
    if (!sent) {
      auto leaving = client_left(s, std::move(sent).error());
      co_return co_await std::move(leaving);
    }
  }
  auto accounting = account_end(s);
  co_await std::move(accounting);
  co_return util::Result<void>{};
}

// Runs the relay with cancellation reported as failed waits instead of exceptions, so a client
// leaving at any moment can never skip the accounting's own wait; the caller's setting is
// restored afterwards.
awaitable<util::Result<void>> run_relay_to_its_end(RelayState& s, http::BodyWriter& writer) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto relaying = run_relay(s, writer);
  auto result = co_await std::move(relaying);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

// The body of a streamed reply: owns the relay's state for as long as the server runs it.
struct RelayBody {
  std::unique_ptr<RelayState> state;
  awaitable<util::Result<void>> operator()(http::BodyWriter& writer) { return run_relay_to_its_end(*state, writer); }
};

// A streamed head that could not be built: the client gets a 502 text, and the request is
// accounted as that 502 rather than as a stream the client dropped.
awaitable<http::Response> streamed_head_failed(StreamingResponseFinalizer& finalizer, std::string_view text) {
  auto failing = finalizer.fail(502, std::string(text), "upstream");
  co_await std::move(failing);
  co_return replies::bad_gateway(text);
}

}  // namespace

awaitable<http::Response> into_streaming_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        std::optional<StreamingLogContext> context,
                                                        std::optional<RequestActivityGuard> guard,
                                                        ApiProtocol protocol, bool hide_usage_chunk) {
  const unsigned status = upstream.status();
  StreamingResponseFinalizer finalizer(std::move(context), static_cast<std::uint16_t>(status), protocol, std::nullopt);
  http::Headers headers;
  if (!status_fits_a_reply(status) || !append_relayed_headers(headers, upstream.headers())) {
    auto failing = streamed_head_failed(finalizer, "invalid upstream response");
    co_return co_await std::move(failing);
  }
  auto state = std::make_unique<RelayState>(std::move(upstream), std::move(recorder), std::move(finalizer),
                                            std::move(guard), protocol, std::nullopt, hide_usage_chunk);
  http::Response response =
      http::Response::streaming(status, std::move(headers), http::StreamProducer(RelayBody{std::move(state)}));
  response.head_with_first_chunk = true;  // run_relay flushes before it waits on the provider
  co_return response;
}

awaitable<http::Response> into_streaming_converted_response(
    http::ClientResponse upstream, NetworkByteRecorder recorder, std::optional<StreamingLogContext> context,
    std::optional<RequestActivityGuard> guard, ApiProtocol client_protocol,
    ApiProtocol upstream_protocol, stream::CrossProtocolStreamTransformer transformer) {
  const unsigned status = upstream.status();
  StreamingResponseFinalizer finalizer(std::move(context), static_cast<std::uint16_t>(status), client_protocol,
                                       upstream_protocol);
  http::Headers headers;
  headers.set(http::Field::content_type, "text/event-stream");
  headers.set(http::Field::cache_control, "no-cache");
  if (!status_fits_a_reply(status) ||
      !append_upstream_headers(headers, upstream.headers(), proxy::should_forward_upstream_observability_header)) {
    auto failing = streamed_head_failed(finalizer, "invalid transformed stream");
    co_return co_await std::move(failing);
  }
  auto state = std::make_unique<RelayState>(std::move(upstream), std::move(recorder), std::move(finalizer),
                                            std::move(guard), upstream_protocol, std::move(transformer), false);
  http::Response response =
      http::Response::streaming(status, std::move(headers), http::StreamProducer(RelayBody{std::move(state)}));
  response.head_with_first_chunk = true;  // run_relay flushes before it waits on the provider
  co_return response;
}

}  // namespace road
