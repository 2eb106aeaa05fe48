// Relays of provider answers.
#include "server/proxy/relays.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/convert/chat.h"
#include "core/convert/responses.h"
#include "http/runtime.h"
#include "core/observability/payload.h"
#include "core/proxy/upstream_errors.h"
#include "core/proxy/validation.h"
#include "core/stream/materialize.h"
#include "core/stream/observer.h"
#include "core/stream/relayed_stream.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "server/replies.h"

namespace proxy_routes {

namespace {

namespace asio = boost::asio;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Appends every value of every passing name, in the provider's order. False when a passing
// header cannot be sent (the reply cannot be built then).
template <class Filter>
bool append_upstream_headers(http::Headers& out, const util::HeaderMap& upstream, Filter keep) {
  for (const auto& [name, value] : upstream) {
    if (!keep(name)) continue;
    if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) return false;
    out.insert(name, value);
  }
  return true;
}

bool status_fits_a_reply(unsigned status) { return status >= 100 && status <= 999; }

// The provider's headers that a relayed reply keeps, with the content-type rule applied.
// False when a passing header cannot be sent.
bool append_relayed_headers(http::Headers& out, const util::HeaderMap& upstream) {
  const bool own_type = keeps_upstream_content_type(upstream);
  auto keep = [own_type](std::string_view name) {
    if (!should_forward_upstream_response_header(name)) return false;
    return own_type || (name != "content-type" && name != "x-content-type-options");
  };
  if (!append_upstream_headers(out, upstream, keep)) return false;
  if (!own_type) {
    out.set(http::Field::content_type, "text/plain");
    out.set("x-content-type-options", "nosniff");
  }
  return true;
}

constexpr std::string_view kBodyTooLarge = "upstream response body exceeds 64 MiB";

// Whether a read failed because the body passed kMaxWholeReplyBytes.
bool body_too_large(const util::Error& error) { return error.message == kBodyTooLarge; }

// The whole body, at most kMaxWholeReplyBytes. On a failed read the bytes that arrived before
// it are kept in `partial`; a longer body stops the transfer and keeps nothing.
awaitable<util::Result<std::string>> read_whole_body(http::ClientResponse& upstream, std::string* partial) {
  // A client that leaves cancels the read; one that left between two reads is seen here.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::string body;
  for (;;) {
    if (cancel.cancelled() != asio::cancellation_type::none) {
      upstream.cancel();
      co_return util::Error("the client is gone");
    }
    auto reading = upstream.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      if (partial != nullptr) *partial = std::move(body);
      co_return std::move(chunk).error();
    }
    if (!*chunk) co_return body;
    const std::string& piece = **chunk;
    if (piece.size() > kMaxWholeReplyBytes - body.size()) {
      upstream.cancel();
      co_return util::Error(std::string(kBodyTooLarge));
    }
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      // Grown by doubling as usual, but never past the bound.
      const std::size_t needed = body.size() + piece.size();
      if (needed > body.capacity()) body.reserve(std::min(std::max(needed, body.capacity() * 2), kMaxWholeReplyBytes));
      body.append(piece);
    }
  }
}

// The stored form of a body: valid UTF-8, cut to the stored bound. Only what can be kept is
// converted.
std::string stored_text(std::string_view bytes) {
  if (bytes.size() <= observability::kMaxStoredPayloadBytes) return util::utf8_lossy(bytes);
  return observability::stored_payload_text(util::utf8_lossy(bytes.substr(0, observability::kMaxStoredPayloadBytes + 4)));
}

std::optional<std::string> kept(bool keep, std::string_view text) {
  if (!keep) return std::nullopt;
  return observability::stored_payload_text(text);
}

// The model name a converted reply carries: the one the client asked for, else the
// provider's own (an empty one included), else "unknown-model".
std::string reply_model(std::string_view requested, const util::Json& value) {
  if (!requested.empty()) return std::string(requested);
  if (auto model = util::get_string(value, "model")) return std::string(*model);
  return "unknown-model";
}

// A JSON reply in the client's dialect as a whole reply, its text kept as the client text.
WholeReply json_reply(unsigned status, const util::HeaderMap& headers, const util::Json& value,
                      const NetworkByteRecorder& recorder, const RelayRequest& request) {
  auto reply = build_json_response(status, headers, value, recorder, request.keep_texts);
  WholeReply out;
  out.response = std::move(reply.response);
  out.client_text = std::move(reply.json_text);
  return out;
}

// A JSON reply of the gateway's own error in the client's dialect.
WholeReply own_error(unsigned status, std::string_view message, const util::HeaderMap& headers,
                     const NetworkByteRecorder& recorder, const RelayRequest& request) {
  return json_reply(status, headers, replies::dialect_error_body(request.client_protocol, message), recorder,
                    request);
}

// The error a provider reported inside its stream, as the client's reply; its message is kept
// for the row.
WholeReply converted_provider_error(const proxy::SseUpstreamError& error, const util::HeaderMap& headers,
                                    const NetworkByteRecorder& recorder, const RelayRequest& request) {
  WholeReply out = json_reply(error.status, headers,
                              proxy::convert_error_payload(error.body, request.client_protocol,
                                                           request.upstream_protocol),
                              recorder, request);
  const util::Json* inner = util::member(error.body, "error");
  if (auto message = inner != nullptr ? util::get_string(*inner, "message") : std::nullopt) {
    out.provider_error = std::string(*message);
  }
  return out;
}

// A whole stream read as a relay reads it: the usage it reported (up to an error event) and
// the error event itself. Only a text that can hold an error event is read again; otherwise
// the usage comes from the collapsed reply.
struct StreamReading {
  stream::UsageStats usage;
  std::optional<stream::StreamError> error;
};

std::optional<StreamReading> read_for_errors(ApiProtocol upstream, std::string_view text) {
  if (text.find("error") == std::string_view::npos && text.find("response.failed") == std::string_view::npos) {
    return std::nullopt;
  }
  stream::SseStreamObserver observer(upstream);
  (void)observer.push(text);
  (void)observer.finish();
  return StreamReading{observer.usage_stats(), observer.error()};
}

// A provider's stream error as a whole reply in the client's dialect (502).
WholeReply stream_error_reply(const stream::StreamError& error, const util::HeaderMap& headers,
                              const NetworkByteRecorder& recorder, const RelayRequest& request) {
  WholeReply out =
      json_reply(502, headers, replies::stream_error_body(request.client_protocol, error), recorder, request);
  out.provider_error = error.message;
  return out;
}

// ---- streamed relays ----

// Everything one streamed reply holds while it runs. Members are destroyed in reverse order:
// the provider's transfer is cancelled first, then the finaliser accounts an unfinished
// reply, then the activity guard gives its counts back.
struct RelayState {
  RelayState(http::ClientResponse body, NetworkByteRecorder bytes, StreamingResponseFinalizer accounting,
             std::optional<activity::RequestActivityGuard> held, ApiProtocol watched,
             std::optional<stream::CrossProtocolStreamTransformer> translator, bool hide_usage_chunks)
      : guard(std::move(held)),
        recorder(std::move(bytes)),
        finalizer(std::move(accounting)),
        stream(watched, std::move(translator), hide_usage_chunks),
        upstream(std::move(body)) {
    stream.collect(finalizer.collapse());
  }

  std::optional<activity::RequestActivityGuard> guard;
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
};

const stream::SseStreamObserver& observer(const RelayState& s) { return s.stream.observer(); }

// Hands the relay's first output and usage so far to the accounting.
void note_progress(RelayState& s, stream::RelayedStream::Flags flags) {
  s.finalizer.set_usage(observer(s).usage_stats());
  if (flags.first) s.finalizer.mark_first_output();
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
  if (auto* capture = s.finalizer.client_capture()) capture->append(event);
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
  if (auto* capture = s.finalizer.client_capture()) capture->append(text);
  if (bytes.empty()) co_return util::Result<void>{};
  s.recorder.record(bytes.size());
  auto writing = write_to_client(s, writer, bytes);
  co_return co_await std::move(writing);
}

// Sends what the reader made of one piece of a translated stream (s.out, all its events at
// once: one write instead of one per event; nothing waits for later pieces).
awaitable<util::Result<void>> send_out(RelayState& s, http::BodyWriter& writer) {
  if (s.out.empty()) co_return util::Result<void>{};
  auto passing = pass_to_client(s, s.out, s.out, writer);
  auto passed = co_await std::move(passing);
  s.out.clear();
  co_return passed;
}

// One piece of the provider's stream: `raw` is what arrived (none for the decoder's final
// flush), `text` its decoded form, `held_before` the bytes the decoder held before it. A piece
// holding the provider's error event is relayed only up to that event: the stream ends there.
awaitable<util::Result<void>> relay_piece(RelayState& s, const std::string* raw, std::string_view text,
                                          size_t held_before, http::BodyWriter& writer) {
  const bool failed_before = observer(s).error().has_value();
  s.out.clear();
  if (!text.empty()) note_progress(s, s.stream.push(text, s.out));
  const bool failed_here = !failed_before && observer(s).error().has_value();
  const size_t decoded_size = text.size();
  if (failed_here) text = text.substr(0, std::min(text.size(), observer(s).error_end()));

  const stream::CrossProtocolStreamTransformer* translator = s.stream.translator();
  if (translator == nullptr) {
    if (s.stream.overflowed()) co_return util::Result<void>{};  // the caller ends the stream
    util::Result<void> written;
    if (s.stream.hides_usage_chunks()) {
      auto passing = send_out(s, writer);
      written = co_await std::move(passing);
    } else {
      std::string_view bytes;
      if (raw != nullptr) {
        bytes = failed_here ? raw_prefix(*raw, held_before, s.decoder.pending_size(), decoded_size, text.size())
                            : std::string_view(*raw);
      }
      auto passing = pass_to_client(s, bytes, text, writer);
      written = co_await std::move(passing);
    }
    if (written && observer(s).terminal_event_seen()) s.answer_sent = true;
    co_return written;
  }
  if (auto* capture = s.finalizer.upstream_capture()) capture->append(text);
  auto sending = send_out(s, writer);
  auto sent = co_await std::move(sending);
  if (sent && translator->finished() && !translator->failed()) s.answer_sent = true;
  co_return sent;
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

// The client is gone. One that was already sent its terminal event had a complete answer: the
// reply is accounted as the provider's and the relay stops without an error. Otherwise the
// failure goes up, and dropping the state accounts the request as the client's.
awaitable<util::Result<void>> client_left(RelayState& s, util::Error error) {
  if (!s.answer_sent) co_return error;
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
    std::string text = s.decoder.decode(**chunk);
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

bool should_forward_upstream_response_header(std::string_view name) {
  return name != "connection" && name != "content-length" && name != "set-cookie" &&
         !util::ascii_iequals(name, "transfer-encoding") && !name.starts_with("access-control-");
}

bool keeps_upstream_content_type(const util::HeaderMap& headers) {
  const std::string* value = headers.first("content-type");
  if (value == nullptr) return false;
  std::string_view type(*value);
  if (auto parameters = type.find(';'); parameters != std::string_view::npos) type = type.substr(0, parameters);
  type = util::trim(type);
  constexpr std::string_view kJsonSuffix = "+json";
  return util::ascii_iequals(type, "application/json") || util::ascii_iequals(type, "text/event-stream") ||
         (type.size() > kJsonSuffix.size() &&
          util::ascii_iequals(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix));
}

bool should_forward_upstream_observability_header(std::string_view name) {
  return name == "request-id" || name == "retry-after" || name == "x-request-id" || name == "openai-processing-ms" ||
         name.starts_with("anthropic-ratelimit-") || name.starts_with("x-ratelimit-");
}

JsonReply build_json_response(unsigned status, const util::HeaderMap& upstream_headers, const util::Json& value,
                              const NetworkByteRecorder& recorder, bool keep_text) {
  JsonReply out;
  // dump_json gives an empty text only when the value cannot be serialised.
  std::string body = util::dump_json(value);
  if (!body.empty()) {
    recorder.record(body.size());
    if (keep_text) out.json_text = body;
  }
  http::Response& response = out.response;
  response.status = status;
  response.headers.set(http::Field::content_type, "application/json");
  if (!status_fits_a_reply(status) ||
      !append_upstream_headers(response.headers, upstream_headers, should_forward_upstream_observability_header)) {
    out.response = replies::bad_gateway("invalid converted response");
    return out;
  }
  response.body = std::move(body);
  return out;
}

util::Json convert_reply_for_client(const util::Json& value, ApiProtocol client, ApiProtocol upstream,
                                    std::string_view model, const std::vector<std::string>& custom_tools) {
  using P = ApiProtocol;
  if (client == P::OpenAiChat && upstream == P::Anthropic) return convert::anthropic_response_to_openai_chat(value, model);
  if (client == P::OpenAiResponses && upstream == P::Anthropic) {
    return convert::anthropic_response_to_openai_response(value, model, convert::system_clock(), custom_tools);
  }
  if (client == P::Anthropic && upstream == P::OpenAiChat) return convert::openai_chat_response_to_anthropic(value, model);
  if (client == P::Anthropic && upstream == P::OpenAiResponses) {
    return convert::openai_responses_response_to_anthropic(value, model);
  }
  return value;
}

awaitable<WholeReply> into_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                          ApiProtocol client_protocol, bool keep_text) {
  auto reading = read_whole_body(upstream, nullptr);
  auto body = co_await std::move(reading);
  WholeReply out;
  if (!body) {
    std::string message = fmt::format("failed to read upstream response: {}", body.error().message);
    if (body_too_large(body.error())) {
      auto reply = build_json_response(502, upstream.headers(), replies::dialect_error_body(client_protocol, message),
                                       recorder, keep_text);
      out.response = std::move(reply.response);
      out.client_text = std::move(reply.json_text);
    } else {
      out.response = replies::bad_gateway("failed to read upstream response");
    }
    out.read_error = std::move(message);
    co_return out;
  }
  if (keep_text) out.client_text = stored_text(*body);
  recorder.record(body->size());
  if (auto value = util::parse_json(*body)) out.usage = stream::usage_stats_from_payload(*value);

  http::Response& response = out.response;
  response.status = upstream.status();
  if (!status_fits_a_reply(response.status) || !append_relayed_headers(response.headers, upstream.headers())) {
    out.response = replies::bad_gateway("invalid upstream response");
    co_return out;
  }
  response.body = std::move(*body);
  co_return out;
}

awaitable<WholeReply> into_converted_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                              RelayRequest request) {
  const unsigned status = upstream.status();
  auto reading = read_whole_body(upstream, nullptr);
  auto body = co_await std::move(reading);
  if (!body) {
    const std::string message = fmt::format("failed to read upstream response: {}", body.error().message);
    WholeReply out = own_error(502, message, upstream.headers(), recorder, request);
    out.read_error = message;
    co_return out;
  }

  auto parsed = util::parse_json(*body);
  if (parsed) {
    const util::Json& value = *parsed;
    util::Json payload = is_success(status)
                             ? convert_reply_for_client(value, request.client_protocol, request.upstream_protocol,
                                                        reply_model(request.requested_model, value),
                                                        request.custom_tools)
                             : proxy::convert_error_payload(value, request.client_protocol, request.upstream_protocol);
    WholeReply out = json_reply(status, upstream.headers(), payload, recorder, request);
    out.usage = stream::usage_stats_from_payload(value);
    if (request.keep_texts) out.upstream_text = stored_text(*body);
    co_return out;
  }

  // Not JSON: an error event inside an event stream, a provider error page, or a broken 2xx.
  const std::string text = util::utf8_lossy(*body);
  if (auto event = proxy::extract_sse_upstream_error_payload(request.upstream_protocol, text)) {
    WholeReply error = converted_provider_error(*event, upstream.headers(), recorder, request);
    error.upstream_text = kept(request.keep_texts, text);
    co_return error;
  }
  if (!is_success(status)) {
    auto payload = proxy::non_json_upstream_error_payload(request.client_protocol, static_cast<uint16_t>(status),
                                                          upstream.headers(), *body);
    auto note = [&request, endpoint = recorder.endpoint(), headers = upstream.headers(), status,
                 decode_error = parsed.error().message, payload]() {
      proxy::record_non_json_upstream_error_fallback(request.db_path, endpoint, request.provider_id,
                                                     request.client_protocol, request.upstream_protocol,
                                                     static_cast<uint16_t>(status), headers, decode_error, payload);
    };
    co_await http::run_blocking(std::move(note));
    WholeReply out = json_reply(status, upstream.headers(), payload, recorder, request);
    out.upstream_text = kept(request.keep_texts, text);
    co_return out;
  }
  WholeReply error = own_error(502, fmt::format("failed to decode upstream JSON: {}", parsed.error().message),
                               upstream.headers(), recorder, request);
  error.upstream_text = kept(request.keep_texts, text);
  co_return error;
}

awaitable<WholeReply> into_materialized_stream_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        RelayRequest request, bool classifier) {
  const unsigned status = upstream.status();
  if (!is_success(status)) {
    if (request.client_protocol == request.upstream_protocol) {
      auto relaying =
          into_proxy_response(std::move(upstream), std::move(recorder), request.client_protocol, request.keep_texts);
      co_return co_await std::move(relaying);
    }
    auto relaying = into_converted_response(std::move(upstream), std::move(recorder), std::move(request));
    co_return co_await std::move(relaying);
  }

  std::string partial;
  auto reading = read_whole_body(upstream, &partial);
  auto body = co_await std::move(reading);
  if (!body) {
    std::string message = fmt::format("failed to read upstream stream: {}", body.error().message);
    WholeReply out = own_error(502, message, upstream.headers(), recorder, request);
    if (body_too_large(body.error())) {
      out.read_error = std::move(message);
    } else if (request.keep_texts) {
      out.upstream_text = stored_text(partial);
    }
    co_return out;
  }

  const std::string text = util::utf8_lossy(*body);
  body->clear();
  body->shrink_to_fit();
  // An error event gives the client an error reply and the row the usage reported before it.
  const std::optional<StreamReading> reading_errors = read_for_errors(request.upstream_protocol, text);
  std::optional<WholeReply> failed;
  if (auto event = proxy::extract_sse_upstream_error_payload(request.upstream_protocol, text)) {
    failed = converted_provider_error(*event, upstream.headers(), recorder, request);
  } else if (reading_errors && reading_errors->error) {
    failed = stream_error_reply(*reading_errors->error, upstream.headers(), recorder, request);
  }
  if (failed) {
    if (reading_errors) failed->usage = reading_errors->usage;
    failed->upstream_text = kept(request.keep_texts, text);
    co_return std::move(*failed);
  }
  auto collapsed = stream::materialize_stream_response(request.upstream_protocol, text);
  if (!collapsed) {
    WholeReply out = own_error(502, "failed to materialize upstream streaming response", upstream.headers(),
                               recorder, request);
    out.upstream_text = kept(request.keep_texts, text);
    co_return out;
  }
  auto parsed = util::parse_json(*collapsed);
  if (!parsed) {
    WholeReply out =
        own_error(502, fmt::format("failed to decode materialized upstream response: {}", parsed.error().message),
                  upstream.headers(), recorder, request);
    out.upstream_text = kept(request.keep_texts, text);
    co_return out;
  }

  util::Json value = convert_reply_for_client(*parsed, request.client_protocol, request.upstream_protocol,
                                              request.requested_model, request.custom_tools);
  if (classifier && request.client_protocol == ApiProtocol::Anthropic) {
    proxy::strip_anthropic_thinking_blocks_for_classifier(value);
  }
  WholeReply out = json_reply(status, upstream.headers(), value, recorder, request);
  out.usage = stream::usage_stats_from_payload(*parsed);
  if (request.keep_texts) {
    out.upstream_text = collapsed->size() <= observability::kMaxStoredPayloadBytes
                            ? std::move(*collapsed)
                            : observability::stored_payload_text(*collapsed);
  }
  co_return out;
}

awaitable<http::Response> into_streaming_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        std::optional<StreamingLogContext> context,
                                                        std::optional<activity::RequestActivityGuard> guard,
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
  co_return http::Response::streaming(status, std::move(headers), http::StreamProducer(RelayBody{std::move(state)}));
}

awaitable<http::Response> into_streaming_converted_response(
    http::ClientResponse upstream, NetworkByteRecorder recorder, std::optional<StreamingLogContext> context,
    std::optional<activity::RequestActivityGuard> guard, ApiProtocol client_protocol,
    ApiProtocol upstream_protocol, stream::CrossProtocolStreamTransformer transformer) {
  const unsigned status = upstream.status();
  StreamingResponseFinalizer finalizer(std::move(context), static_cast<std::uint16_t>(status), client_protocol,
                                       upstream_protocol);
  http::Headers headers;
  headers.set(http::Field::content_type, "text/event-stream");
  headers.set(http::Field::cache_control, "no-cache");
  if (!status_fits_a_reply(status) ||
      !append_upstream_headers(headers, upstream.headers(), should_forward_upstream_observability_header)) {
    auto failing = streamed_head_failed(finalizer, "invalid transformed stream");
    co_return co_await std::move(failing);
  }
  auto state = std::make_unique<RelayState>(std::move(upstream), std::move(recorder), std::move(finalizer),
                                            std::move(guard), upstream_protocol, std::move(transformer), false);
  co_return http::Response::streaming(status, std::move(headers), http::StreamProducer(RelayBody{std::move(state)}));
}

}  // namespace proxy_routes
