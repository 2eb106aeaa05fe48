// Whole replies: forwarded, converted, or collapsed from a stream.
#include "server/proxy/relay_whole.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/observability/payload.h"
#include "core/proxy/reply_shape.h"
#include "core/proxy/upstream_errors.h"
#include "core/proxy/validation.h"
#include "core/stream/materialize.h"
#include "core/stream/observer.h"
#include "core/util/json_cost.h"
#include "core/util/text.h"
#include "http/runtime.h"
#include "server/proxy/relay_common.h"
#include "server/replies.h"

namespace road {

namespace {

namespace asio = boost::asio;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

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

// Of the provider's bytes, what a stored body can keep (its first bytes, a character cut at
// the bound included), for the log writer to turn into the stored form (WholeReply::raw_texts).
constexpr std::size_t kRawKeptBytes = observability::kMaxStoredPayloadBytes + 4;

std::string raw_copy(std::string_view bytes) { return std::string(bytes.substr(0, kRawKeptBytes)); }

// The same of a body the reply no longer needs: taken, not copied, and shortened in place.
std::string raw_taken(std::string& bytes) {
  if (bytes.size() > kRawKeptBytes) bytes.resize(kRawKeptBytes);
  return std::move(bytes);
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
    out.outcome.error = std::string(*message);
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

// A provider reply whose JSON would cost more to hold than its size allows
// (util::json_tree_budget): nothing of it was built; the client gets a 502 and the row the
// provider's failure, with what the provider sent kept as its text.
WholeReply costly_reply(std::string& body, const util::HeaderMap& headers, const NetworkByteRecorder& recorder,
                        const RelayRequest& request) {
  std::string message = fmt::format("failed to decode upstream JSON: {}", util::kJsonTooManyValues);
  WholeReply out = own_error(502, message, headers, recorder, request);
  out.outcome.error = std::move(message);
  if (request.keep_texts) {
    out.upstream_text = raw_taken(body);
    out.raw_texts = true;
  }
  return out;
}

// A provider's stream error as a whole reply in the client's dialect (502).
WholeReply stream_error_reply(const stream::StreamError& error, const util::HeaderMap& headers,
                              const NetworkByteRecorder& recorder, const RelayRequest& request) {
  WholeReply out =
      json_reply(502, headers, replies::stream_error_body(request.client_protocol, error), recorder, request);
  out.outcome.error = error.message;
  return out;
}

}  // namespace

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
    out.outcome.error = std::move(message);
    co_return out;
  }
  if (keep_text) {
    out.client_text = raw_copy(*body);
    out.raw_texts = true;
  }
  recorder.record(body->size());
  if (auto usage = stream::usage_stats_from_reply(*body)) out.outcome.usage = *usage;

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
    out.outcome.error = message;
    co_return out;
  }

  auto parsed = util::parse_json(*body);
  if (!parsed && util::is_json_too_costly(parsed.error())) {
    co_return costly_reply(*body, upstream.headers(), recorder, request);
  }
  if (parsed) {
    const util::Json& value = *parsed;
    util::Json payload = is_success(status)
                             ? proxy::convert_reply_for_client(value, request.client_protocol, request.upstream_protocol,
                                                        reply_model(request.requested_model, value),
                                                        request.custom_tools)
                             : proxy::convert_error_payload(value, request.client_protocol, request.upstream_protocol);
    WholeReply out = json_reply(status, upstream.headers(), payload, recorder, request);
    out.outcome.usage = stream::usage_stats_from_payload(value);
    if (request.keep_texts) {
      out.upstream_text = raw_taken(*body);
      out.raw_texts = true;
    }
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
      out.outcome.error = std::move(message);
    } else if (request.keep_texts) {
      out.upstream_text = raw_taken(partial);
      out.raw_texts = true;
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
    if (reading_errors) failed->outcome.usage = reading_errors->usage;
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

  util::Json value = proxy::convert_reply_for_client(*parsed, request.client_protocol, request.upstream_protocol,
                                              request.requested_model, request.custom_tools);
  if (classifier && request.client_protocol == ApiProtocol::Anthropic) {
    proxy::strip_anthropic_thinking_blocks_for_classifier(value);
  }
  WholeReply out = json_reply(status, upstream.headers(), value, recorder, request);
  out.outcome.usage = stream::usage_stats_from_payload(*parsed);
  if (request.keep_texts) {
    out.upstream_text = std::move(*collapsed);
    out.raw_texts = true;  // cut to the bound by the writer
  }
  co_return out;
}

}  // namespace road
