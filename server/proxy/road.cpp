// The proxy road of one model request.
#include "server/proxy/road.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "server/proxy/activity.h"
#include "core/api_keys/crypto.h"
#include "core/convert/chat.h"
#include "core/convert/responses.h"
#include "core/events/gateway_events.h"
#include "http/runtime.h"
#include "core/observability/log_operations.h"
#include "core/observability/request_log.h"
#include "core/provider/provider.h"
#include "core/proxy/client_identity.h"
#include "core/proxy/compatibility.h"
#include "core/proxy/upstream_errors.h"
#include "core/proxy/validation.h"
#include "server/proxy/accounting.h"
#include "server/proxy/compat_cache.h"
#include "server/proxy/intake.h"
#include "server/proxy/relays.h"
#include "server/proxy/send.h"
#include "server/replies.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace proxy_pipeline {

namespace {

namespace asio = boost::asio;
using proxy_routes::NetworkByteRecorder;
using proxy_routes::StreamingLogContext;

std::mutex stand_in_mutex;
std::atomic<bool> stand_in_installed{false};
std::function<http::Response(const PipelineCall&)>& stand_in_slot() {
  static std::function<http::Response(const PipelineCall&)> slot;
  return slot;
}

// The values of one request that outlive the steps that made them.
struct Road : PipelineCall {
  explicit Road(PipelineCall call) : PipelineCall(std::move(call)) {}

  std::int64_t start_ms = 0;
  std::string endpoint_name;
  std::optional<std::string> user_agent;
  std::string client_kind;
  std::optional<std::string> stored_key;  // the key text as stored (encrypted)
  observability::LogTicket ticket = 0;    // the request's row, once queued
  // The road task's cancellation state: it records the client leaving (see client_left).
  asio::cancellation_state cancel;
};

// True once the client has gone away. The server cancels the road then; cancellation is
// reported as failed waits (see run_road_guarded), and one that lands while the road waits
// on something deaf to it (the blocking pool) reaches no later wait, so every wait on the
// provider is preceded by this check.
bool client_left(const Road& road) { return road.cancel.cancelled() != asio::cancellation_type::none; }

constexpr std::string_view kClientLeft = "request terminated before completion";

// How a request whose client left before its reply is logged: 499 from the client.
proxy_routes::ReplyOutcome client_left_outcome(const Road& road) {
  proxy_routes::ReplyOutcome outcome;
  outcome.status = 499;
  outcome.latency_ms = util::now_ms() - road.start_ms;
  outcome.error = std::string(kClientLeft);
  outcome.error_source = "client";
  return outcome;
}

// The reply nobody reads, for a client that left.
http::Response client_left_reply() { return replies::client_left(kClientLeft); }

// Queues one group of the road's writes.
awaitable<void> queue(const Road& road, std::vector<observability::LogOperation> operations) {
  auto queuing = proxy_routes::queue_log_writes(road.state.log_writer, std::move(operations));
  co_await std::move(queuing);
}

std::vector<observability::LogOperation> one(observability::LogOperation operation) {
  std::vector<observability::LogOperation> ops;
  ops.push_back(std::move(operation));
  return ops;
}

std::optional<std::string> text_of(const util::Json& value) {
  std::string text = util::dump_json(value);
  if (text.empty()) return std::nullopt;  // the value could not be serialised
  return text;
}

std::optional<std::string> requested_model_of(const util::Json& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto model = util::get_string(body, "model")) return std::string(*model);
  return std::nullopt;
}

// ---- early replies ----

// Who the road's events are about: the endpoint, the client's address, its key and agent.
events::Party party_of(const Road& road) {
  return events::Party{road.endpoint_name, road.client_address, road.key.id, road.key.name, road.stored_key,
                       road.user_agent};
}

awaitable<void> record_concurrency_event(const Road& road, std::uint64_t current, std::int64_t limit) {
  events::Party party = party_of(road);
  party.api_key_value.reset();  // a refused request's event never carries the key text
  events::RecordEventInput event = events::key_concurrency_rejected(std::move(party), current, limit);
  auto queuing = queue(road, one(observability::event_operation(std::move(event))));
  co_await std::move(queuing);
}

// The provider could not be reached: 502 with the provider id, the row completed as a failure.
awaitable<http::Response> upstream_call_failed(const Road& road, const std::string& provider_id, std::string text) {
  const std::int64_t latency = util::now_ms() - road.start_ms;
  events::Party party = party_of(road);
  party.ip_address.reset();  // the provider's failure is not recorded with the client's address
  events::RecordEventInput event = events::provider_request_failed(std::move(party), text, provider_id);
  std::vector<observability::LogOperation> ops;
  if (road.ticket != 0) {
    observability::RequestLogUpdate update;
    update.latency_ms = latency;
    update.status_code = 502;
    update.error = text;
    update.error_source = "upstream";
    ops.push_back(observability::completion_operation(road.ticket, std::move(update)));
    ops.push_back(observability::daily_metrics_operation(road.endpoint_name, latency, stream::UsageStats{},
                                                         util::now_ms(), road.ticket));
    ops.push_back(observability::release_operation(road.ticket));
  }
  ops.push_back(observability::event_operation(std::move(event)));
  auto queuing = queue(road, std::move(ops));
  co_await std::move(queuing);
  co_return proxy_intake::json_response_with_network(road.state, road.endpoint_name, 502,
                                                     replies::provider_failure_body(text, provider_id));
}

// ---- the second half: the reply ----

// What the reply half needs of the first.
struct Upstream {
  http::ClientResponse response;
  std::string provider_id;
  std::string model;
  std::string requested_model;  // empty when the body named none
  ApiProtocol protocol = ApiProtocol::Anthropic;
  bool stream = false;         // the provider was asked to stream
  bool client_stream = false;  // the client asked to stream
  bool classifier = false;
  bool store_response = true;
  bool hide_usage_chunk = false;  // a Chat client that did not ask for the usage chunk
};

proxy_routes::ReplyOutcome whole_outcome(const proxy_routes::WholeReply& reply, unsigned status,
                                         std::int64_t latency) {
  proxy_routes::ReplyOutcome outcome;
  outcome.latency_ms = latency;
  outcome.usage = reply.usage;
  if (reply.read_error) {
    // The client got a 502 for a body that could not be read: that is what is logged.
    outcome.status = 502;
    outcome.error = reply.read_error;
  } else {
    outcome.status = static_cast<std::uint16_t>(status);
    outcome.error = reply.provider_error;
  }
  if (outcome.status >= 400) outcome.error_source = "upstream";
  return outcome;
}

// Queues a reply's accounting; nothing without a row. `streamed` stores stream texts as the
// replies they add up to.
awaitable<void> account(std::optional<StreamingLogContext> context, ApiProtocol client,
                        proxy_routes::ReplyOutcome outcome, bool streamed) {
  if (!context) co_return;
  auto operations = streamed ? proxy_routes::stream_accounting(*context, client, std::move(outcome))
                             : proxy_routes::whole_reply_accounting(*context, std::move(outcome));
  auto queuing = proxy_routes::queue_log_writes(std::move(context->writer), std::move(operations));
  co_await std::move(queuing);
}

proxy_routes::RelayRequest relay_request(const Road& road, const Upstream& up, bool keep_texts) {
  proxy_routes::RelayRequest request;
  request.provider_id = up.provider_id;
  request.requested_model = up.requested_model;
  request.client_protocol = road.client_protocol;
  request.upstream_protocol = up.protocol;
  request.db_path = road.state.paths->db_path;
  request.keep_texts = keep_texts;
  // Only an Anthropic provider's calls of the client's custom tools need telling apart.
  if (road.client_protocol == ApiProtocol::OpenAiResponses && up.protocol == ApiProtocol::Anthropic) {
    request.custom_tools = convert::responses_custom_tool_names(road.body);
  }
  return request;
}

// Reads the provider's whole answer and relays it: as it is in the client's dialect, else
// converted.
awaitable<proxy_routes::WholeReply> relay_whole(const Road& road, Upstream& up, const NetworkByteRecorder& recorder,
                                                bool keep_texts) {
  if (road.client_protocol != up.protocol) {
    auto relaying =
        proxy_routes::into_converted_response(std::move(up.response), recorder, relay_request(road, up, keep_texts));
    co_return co_await std::move(relaying);
  }
  auto relaying = proxy_routes::into_proxy_response(std::move(up.response), recorder, road.client_protocol, keep_texts);
  co_return co_await std::move(relaying);
}

awaitable<http::Response> reply(Road& road, Upstream up, std::optional<StreamingLogContext> context,
                                std::optional<activity::RequestActivityGuard>& guard) {
  const bool cross = road.client_protocol != up.protocol;
  const unsigned status = up.response.status();
  const bool success = status >= 200 && status <= 299;
  NetworkByteRecorder recorder(road.state, road.endpoint_name);

  // Whole replies and the buffered replay: the road accounts them itself.
  if (!up.client_stream) {
    proxy_routes::WholeReply whole;
    std::int64_t latency = 0;
    if (up.stream) {
      auto replaying = proxy_routes::into_materialized_stream_response(
          std::move(up.response), recorder, relay_request(road, up, up.store_response), up.classifier);
      whole = co_await std::move(replaying);
      latency = util::now_ms() - road.start_ms;  // the whole stream is part of this reply
    } else {
      latency = util::now_ms() - road.start_ms;  // to the response head
      auto relaying = relay_whole(road, up, recorder, up.store_response);
      whole = co_await std::move(relaying);
    }
    if (client_left(road)) {
      // The provider's transfer was stopped when the client went away.
      auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), false);
      co_await std::move(accounting);
      co_return client_left_reply();
    }
    // The row shows what the client got: a provider answer the gateway could not relay as it
    // is (unreadable, undecodable, or an error event inside a success) is logged as that reply.
    proxy_routes::ReplyOutcome outcome = whole_outcome(whole, whole.response.status, latency);
    outcome.upstream_protocol = up.protocol;
    outcome.upstream_text = std::move(whole.upstream_text);
    outcome.client_text = std::move(whole.client_text);
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), false);
    co_await std::move(accounting);
    co_return std::move(whole.response);
  }

  // A streaming client: a refused request is relayed whole and accounted here.
  if (!success) {
    const std::int64_t latency = context ? util::now_ms() - road.start_ms : 0;
    auto relaying = relay_whole(road, up, recorder, true);
    proxy_routes::WholeReply whole = co_await std::move(relaying);
    if (client_left(road)) {
      auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), true);
      co_await std::move(accounting);
      guard.reset();
      co_return client_left_reply();
    }
    proxy_routes::ReplyOutcome outcome = whole_outcome(whole, whole.response.status, latency);
    if (cross) outcome.upstream_protocol = up.protocol;
    outcome.upstream_text = std::move(whole.upstream_text);
    outcome.client_text = std::move(whole.client_text);
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), true);
    co_await std::move(accounting);
    guard.reset();
    co_return std::move(whole.response);
  }

  if (!cross) {
    auto relaying = proxy_routes::into_streaming_proxy_response(std::move(up.response), recorder, std::move(context),
                                                               std::move(guard), road.client_protocol,
                                                               up.hide_usage_chunk);
    guard.reset();
    co_return co_await std::move(relaying);
  }

  const std::string model = up.requested_model.empty() ? std::string("unknown-model") : up.requested_model;
  auto translator = stream::CrossProtocolStreamTransformer::create(road.client_protocol, up.protocol, model);
  if (translator && translator->mode() == stream::TransformMode::AnthropicToOpenAiResponses) {
    translator->set_custom_tool_names(convert::responses_custom_tool_names(road.body));
  }
  if (!translator) {
    const std::int64_t latency = context ? util::now_ms() - road.start_ms : 0;
    const std::string message = translator.error().message;
    auto built = proxy_routes::build_json_response(
        502, up.response.headers(),
        replies::dialect_error_body(road.client_protocol,
                                      fmt::format("failed to initialize streaming transformer: {}", message)),
        recorder);
    proxy_routes::ReplyOutcome outcome;
    outcome.status = 502;
    outcome.latency_ms = latency;
    outcome.upstream_protocol = up.protocol;
    outcome.client_text = std::move(built.json_text);
    outcome.error = message;
    outcome.error_source = "gateway";
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), true);
    co_await std::move(accounting);
    guard.reset();
    co_return std::move(built.response);
  }
  auto relaying = proxy_routes::into_streaming_converted_response(std::move(up.response), recorder, std::move(context),
                                                                 std::move(guard), road.client_protocol, up.protocol,
                                                                 std::move(*translator));
  guard.reset();
  co_return co_await std::move(relaying);
}

// ---- the first half ----

// The payload exactly as it is sent, as compact JSON text. A streamed request to a Chat
// provider always asks for the usage chunk: without it the stream reports no tokens.
std::string payload_text(util::Json body, std::string_view model, bool stream, ApiProtocol protocol) {
  util::Json payload = provider::prepare_proxy_payload(std::move(body), model, stream);
  if (stream && protocol == ApiProtocol::OpenAiChat && payload.is_object()) {
    util::Json& options = payload["stream_options"];
    if (!options.is_object()) options = util::Json::object();
    options["include_usage"] = true;
  }
  return util::dump_json(payload);
}

// Whether payload_text would send `body` unchanged: the model already named, the stream flag
// already as asked (or absent on a whole reply), a stream to a Chat provider already asking
// for the usage chunk.
bool payload_unchanged(const util::Json& body, std::string_view model, bool stream, ApiProtocol protocol) {
  if (!body.is_object()) return true;
  auto current = util::get_string(body, "model");
  if (!current || *current != model) return false;
  const util::Json* flag = util::member(body, "stream");
  if (stream) {
    if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return false;
    if (protocol == ApiProtocol::OpenAiChat) {
      const util::Json* options = util::member(body, "stream_options");
      const util::Json* include = options != nullptr ? util::member(*options, "include_usage") : nullptr;
      if (include == nullptr || !include->is_boolean() || !include->get<bool>()) return false;
    }
  } else if (flag != nullptr && !(flag->is_boolean() && !flag->get<bool>())) {
    return false;
  }
  return true;
}

// Whether a Chat client asked for the usage chunk itself.
bool asks_for_usage(const util::Json& body) {
  const util::Json* options = body.is_object() ? util::member(body, "stream_options") : nullptr;
  const util::Json* include = options != nullptr ? util::member(*options, "include_usage") : nullptr;
  return include != nullptr && include->is_boolean() && include->get<bool>();
}

// The sent payload as the request capture keeps it: only when it differs from what the client
// sent. Compared as compact texts (both are written the same way, keys in order); when the
// client's text is missing, as values.
std::optional<std::string> upstream_request_text(const std::string& sent, const std::string* client_text,
                                                 const util::Json& received) {
  if (sent.empty()) return std::nullopt;  // the payload could not be serialised
  if (client_text != nullptr ? sent == *client_text : util::parse_json(sent).value_or(util::Json()) == received) {
    return std::nullopt;
  }
  return sent;
}

awaitable<util::Result<http::ClientResponse>> send(const Road& road, const routing::RouteTarget& target,
                                                   std::string payload, bool stream, ApiProtocol protocol) {
  static const util::HeaderMap kNoExtraHeaders;
  provider::UpstreamRequest built = provider::build_upstream_request_with_text(
      target.provider, protocol, road.headers, kNoExtraHeaders, std::move(payload), road.query, stream);
  auto sending = upstream::send_upstream_request(std::move(built), *road.state.http_client);
  co_return co_await std::move(sending);
}

// The first upstream call, in a shape a spawned task can hand back.
awaitable<std::optional<util::Result<http::ClientResponse>>> send_first(const Road& road,
                                                                       const routing::RouteTarget& target,
                                                                       std::string payload, bool stream,
                                                                       ApiProtocol protocol) {
  // A client that leaves cancels the call: it is reported as the call's failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (client_left(road)) co_return util::Result<http::ClientResponse>(util::Error(std::string(kClientLeft)));
  auto sending = send(road, target, std::move(payload), stream, protocol);
  co_return co_await std::move(sending);
}

awaitable<http::Response> run_road(Road road) {
  road.cancel = co_await asio::this_coro::cancellation_state;
  road.start_ms = util::now_ms();
  road.endpoint_name = endpoint_name(road.endpoint);
  if (auto agent = util::header_value(road.headers, "user-agent")) road.user_agent = std::string(*agent);
  road.client_kind = std::string(proxy::infer_client_kind(road.headers, road.user_agent, road.client_protocol));
  std::optional<std::string> request_session = proxy::extract_request_session_id(road.body, road.headers);

  // The guard comes first: a refused request is never counted as active.
  std::optional<activity::RequestActivityGuard> guard;
  {
    auto taken = activity::RequestActivityGuard::try_new_with_concurrency_check(
        road.state, road.endpoint_name, road.client_address, request_session, road.key.id, road.key.max_concurrency);
    if (auto* refusal = std::get_if<activity::ConcurrencyRefusal>(&taken)) {
      const std::int64_t limit = road.key.max_concurrency.value_or(0);
      auto recording = record_concurrency_event(road, refusal->current, limit);
      co_await std::move(recording);
      co_return replies::concurrency_refusal(limit);
    }
    guard.emplace(std::move(std::get<activity::RequestActivityGuard>(taken)));
  }

  const std::shared_ptr<const config::GatewayConfig> snapshot = shared_config_snapshot(road.state);
  const config::GatewayConfig& config = *snapshot;

  if (road.client_protocol == ApiProtocol::Anthropic) {
    const auto* routing = routing::routing_config_for_endpoint(config, road.endpoint, ApiProtocol::Anthropic);
    if (routing != nullptr && routing->validation) {
      if (auto refused = proxy::validate_anthropic_request_body(road.body, *routing->validation)) {
        co_return proxy_intake::json_response_with_network(
            road.state, road.endpoint_name, 430,
            replies::coded_error_body("invalid_claude_code_request", *refused));
      }
    }
  }

  const bool store_request = config.store_request_payloads.value_or(config.store_payloads.value_or(true));
  const bool store_response = config.store_response_payloads.value_or(config.store_payloads.value_or(true));
  std::optional<std::string> client_request = store_request ? text_of(road.body) : std::nullopt;
  const std::optional<std::string> requested_model = requested_model_of(road.body);
  const bool thinking = thinking_requested(road.body);

  auto routed = routing::resolve_route(config, road.endpoint, road.client_protocol, road.body, requested_model, thinking);
  if (!routed) {
    co_return proxy_intake::json_response_with_network(road.state, road.endpoint_name, 400,
                                                       replies::routing_error_body(routed.error().message));
  }
  const routing::RouteTarget& target = *routed;

  const auto* stream_member = road.body.is_object() ? util::member(road.body, "stream") : nullptr;
  const bool client_stream = stream_member != nullptr && stream_member->is_boolean() && stream_member->get<bool>();
  const bool profiler = road.state.profiler_active->load() != 0;
  std::optional<std::string> log_session = proxy::extract_body_session_id(road.body);
  if (!log_session) log_session = proxy::extract_header_session_id(road.headers);
  std::optional<std::string> profiler_session;
  if (log_session && profiler) profiler_session = proxy::profiler_session_id_for(*log_session);

  // Everything the request sends is known before the row is written, so the row, the stored
  // key text and the request capture go to the database in one trip.
  const ApiProtocol upstream_protocol = provider::upstream_protocol_for(target.provider, road.client_protocol);
  const std::string provider_type = target.provider.type.value_or("openai");
  const auto* routing_section = routing::routing_config_for_endpoint(config, road.endpoint, road.client_protocol);
  const bool compatibility = routing_section != nullptr && routing_section->compatibility &&
                             routing_section->compatibility->enabled;
  const bool cross = road.client_protocol != upstream_protocol;
  // A body sent in its own dialect is the client's body itself (the target's body building
  // leaves it unchanged), read in place rather than copied.
  util::Json converted;
  if (cross) {
    converted =
        build_request_body_for_target(road.body, road.client_protocol, upstream_protocol, provider_type, compatibility);
  }
  const util::Json& outgoing = cross ? converted : road.body;
  const bool has_tools = proxy::openai_request_carries_tools(outgoing, upstream_protocol);
  const bool uses_reasoning = proxy::openai_request_uses_reasoning_tokens(outgoing, upstream_protocol);
  const bool retry_allowed = compatibility && cross;
  OpenAiCompatibilityMode starting_mode = OpenAiCompatibilityMode::Standard;
  if (retry_allowed && upstream_protocol != ApiProtocol::Anthropic) {
    starting_mode = proxy_routes::cached_openai_compatibility_mode(road.state, target.provider_id, upstream_protocol,
                                                                   target.model, has_tools, uses_reasoning);
    if (starting_mode == OpenAiCompatibilityMode::Compatibility && has_tools) {
      starting_mode = OpenAiCompatibilityMode::ToolHistoryCompatibility;
    }
  }
  // The standard mode changes nothing, so without retries the converted body is sent as it
  // is; with retries the first body and the converted one are both kept.
  util::Json send_body;
  if (retry_allowed) send_body = proxy::apply_openai_compatibility_mode(converted, upstream_protocol, starting_mode);
  const bool classifier = proxy::is_claude_code_auto_mode_classifier_request(road.client_protocol, road.body);
  const bool upstream_stream = client_stream || target_uses_non_stream_via_stream(target, target.model);
  // Prepared and serialised once: the same text is sent and, when it differs from the
  // client's, stored. A client body that preparing would leave as it is is sent as the text
  // already made of it.
  std::string payload;
  if (retry_allowed) {
    payload = payload_text(send_body, target.model, upstream_stream, upstream_protocol);
  } else if (cross) {
    payload = payload_text(std::move(converted), target.model, upstream_stream, upstream_protocol);
  } else if (client_request && payload_unchanged(road.body, target.model, upstream_stream, upstream_protocol)) {
    payload = *client_request;
  } else {
    payload = payload_text(road.body, target.model, upstream_stream, upstream_protocol);
  }
  std::optional<std::string> upstream_request;
  if (store_request) {
    upstream_request = upstream_request_text(payload, client_request ? &*client_request : nullptr, road.body);
  }

  // The row, the stored key text and the request capture are queued to the log writer before
  // the upstream call; the writer compresses the capture and commits them off the road.
  if (!road.key.key.empty()) {
    if (auto sealed = road.state.key_sealer->encrypt(road.key.key)) road.stored_key = std::move(*sealed);
  }
  std::shared_ptr<const std::string> client_request_text;
  if (client_request) client_request_text = std::make_shared<const std::string>(std::move(*client_request));
  {
    observability::RequestLogInput input;
    input.timestamp = road.start_ms;
    input.session_id = request_session;
    input.source_ip = road.client_address;
    input.endpoint = road.endpoint_name;
    input.provider = target.provider_id;
    input.model = target.model;
    input.client_model = requested_model;
    input.stream = client_stream;
    input.api_key_id = road.key.id;
    input.api_key_name = road.key.name;
    input.api_key_value = road.stored_key;
    const observability::LogTicket ticket = road.state.log_writer->new_ticket();
    std::vector<observability::LogOperation> ops;
    ops.push_back(observability::insert_row_operation(ticket, std::move(input)));
    if (store_request && (client_request_text || upstream_request)) {
      ops.push_back(observability::request_capture_operation(ticket, client_request_text, std::move(upstream_request)));
    }
    const auto outcome = road.state.log_writer->submit(std::move(ops));
    if (outcome == observability::SubmitOutcome::Full) {
      auto queuing = queue(road, std::move(ops));
      co_await std::move(queuing);
      road.ticket = ticket;
    } else if (outcome == observability::SubmitOutcome::Queued) {
      road.ticket = ticket;
    }
  }
  std::optional<util::Result<http::ClientResponse>> first;
  {
    auto calling = send_first(road, target, std::move(payload), upstream_stream, upstream_protocol);
    first = co_await std::move(calling);
  }
  if (!first->has_value() && !client_left(road)) {
    auto failing = upstream_call_failed(road, target.provider_id, first->error().message);
    co_return co_await std::move(failing);
  }
  std::optional<http::ClientResponse> answered;
  if (first->has_value()) answered = std::move(**first);

  // Compatibility retries: the refused first answer waits unread while simpler bodies are tried.
  if (answered && retry_allowed && upstream_protocol != ApiProtocol::Anthropic && answered->status() >= 400) {
    auto candidates =
        proxy::retry_bodies_for_openai_compatibility(converted, upstream_protocol, starting_mode, send_body);
    for (auto& [mode, candidate] : candidates) {
      if (client_left(road)) break;
      std::string candidate_payload = payload_text(candidate, target.model, upstream_stream, upstream_protocol);
      std::optional<std::string> retried_request;
      if (store_request) retried_request = upstream_request_text(candidate_payload, client_request_text.get(), road.body);
      auto retrying = send(road, target, std::move(candidate_payload), upstream_stream, upstream_protocol);
      auto retried = co_await std::move(retrying);
      if (!retried || retried->status() >= 400) continue;  // dropped unread, silently
      answered = std::move(*retried);
      proxy_routes::remember_openai_compatibility_mode(road.state, target.provider_id, upstream_protocol, target.model,
                                                       has_tools, uses_reasoning, mode);
      events::RecordEventInput event = events::compatibility_mode_learned(
          party_of(road), {target.provider_id, target.model, api_protocol_name(road.client_protocol),
                           api_protocol_name(upstream_protocol), compatibility_mode_name(mode)});
      std::vector<observability::LogOperation> ops;
      ops.push_back(observability::event_operation(std::move(event)));
      if (road.ticket != 0 && store_request && retried_request) {
        observability::PayloadTexts texts;
        texts[1] = std::move(retried_request);
        ops.push_back(observability::payload_operation(road.ticket, std::move(texts)));
      }
      auto queuing = queue(road, std::move(ops));
      co_await std::move(queuing);
      break;
    }
  }

  std::optional<StreamingLogContext> context;
  if (road.ticket != 0) {
    StreamingLogContext& c = context.emplace();
    c.writer = road.state.log_writer;
    c.endpoint = road.endpoint_name;
    c.model = target.model;
    c.client_kind = road.client_kind;
    c.session_id = log_session;
    c.profiler_session_id = profiler_session;
    c.client_request = std::move(client_request_text);
    c.client_model = requested_model;
    c.ticket = road.ticket;
    c.api_key_id = road.key.id;
    c.start_ms = road.start_ms;
    c.store_response = store_response;
    c.profiler_active = profiler;
    c.client_stream = client_stream;
  }

  // A client that left while the provider was being asked: the call is dropped (which stops
  // it) and the request is accounted as the client's.
  if (client_left(road)) {
    answered.reset();
    auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), false);
    co_await std::move(accounting);
    co_return client_left_reply();
  }
  http::ClientResponse response = std::move(*answered);

  Upstream up{std::move(response),
              target.provider_id,
              target.model,
              requested_model.value_or(std::string()),
              upstream_protocol,
              upstream_stream,
              client_stream,
              classifier,
              store_response};
  up.hide_usage_chunk = client_stream && road.client_protocol == ApiProtocol::OpenAiChat &&
                        upstream_protocol == ApiProtocol::OpenAiChat && !asks_for_usage(road.body);
  auto replying = reply(road, std::move(up), std::move(context), guard);
  co_return co_await std::move(replying);
}

// Keeps a failure inside the road from reaching the connection as an exception. The client
// leaving is reported as failed waits, not exceptions, so the road always reaches its
// accounting.
awaitable<http::Response> run_road_guarded(Road road) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    auto running = run_road(std::move(road));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    util::log(util::kServerTarget).error("proxy request failed: {}", e.what());
  }
  co_return replies::internal_error();
}

}  // namespace

bool thinking_requested(const util::Json& body) {
  const util::Json* thinking = body.is_object() ? util::member(body, "thinking") : nullptr;
  if (thinking == nullptr) return false;
  if (thinking->is_object()) return !thinking->empty();
  if (thinking->is_string()) return !util::trim(thinking->get_ref<const std::string&>()).empty();
  if (thinking->is_boolean()) return thinking->get<bool>();
  return false;
}

util::Json build_request_body_for_target(const util::Json& body, ApiProtocol client, ApiProtocol upstream,
                                         std::string_view provider_type, bool compatibility_enabled) {
  using P = ApiProtocol;
  util::Json out;
  if (client == P::Anthropic && upstream == P::OpenAiChat) {
    out = convert::anthropic_request_to_openai_chat(body);
  } else if (client == P::Anthropic && upstream == P::OpenAiResponses) {
    out = convert::anthropic_request_to_openai_response(body);
  } else if (client == P::OpenAiChat && upstream == P::Anthropic) {
    out = convert::openai_chat_request_to_anthropic(body);
  } else if (client == P::OpenAiResponses && upstream == P::Anthropic) {
    out = convert::openai_responses_request_to_anthropic(body);
  } else {
    out = body;
  }
  if (provider_type != "custom" || client == upstream || !compatibility_enabled) return out;
  if (out.is_object()) out.erase("metadata");
  if (upstream == P::OpenAiResponses) {
    proxy::downgrade_openai_responses_body_for_custom_provider(out);
  } else if (upstream == P::OpenAiChat) {
    proxy::downgrade_openai_chat_body_for_tool_history_compatibility(out);
    if (out.is_object()) out.erase("tools");
  }
  return out;
}

bool target_uses_non_stream_via_stream(const routing::RouteTarget& target, std::string_view model) {
  for (const auto& entry : target.provider.models) {
    if (entry.id != model) continue;
    if (entry.non_stream_via_stream) return *entry.non_stream_via_stream;
    break;
  }
  return target.provider.non_stream_via_stream.value_or(false);
}

void set_pipeline_stand_in(std::function<http::Response(const PipelineCall&)> stand_in) {
  std::lock_guard lock(stand_in_mutex);
  stand_in_installed.store(static_cast<bool>(stand_in));
  stand_in_slot() = std::move(stand_in);
}

awaitable<http::Response> proxy_standard_request(AppState state, util::HeaderMap headers, util::Json body,
                                                 EndpointRef endpoint, ApiProtocol client_protocol,
                                                 std::optional<std::string> client_address,
                                                 api_keys::ResolvedApiKey key, std::optional<std::string> query) {
  PipelineCall call{std::move(state),          std::move(headers), std::move(body), std::move(endpoint),
                    client_protocol,           std::move(client_address), std::move(key), std::move(query)};
  if (stand_in_installed.load()) {
    std::function<http::Response(const PipelineCall&)> stand_in;
    {
      std::lock_guard lock(stand_in_mutex);
      stand_in = stand_in_slot();
    }
    if (stand_in) co_return stand_in(call);
  }
  Road road(std::move(call));
  // The road runs as a task of its own that hears the connection's cancellation: a client
  // that leaves before its reply stops the provider's call (or the reading of its answer),
  // and the road still accounts the request once, as the client's (499). A streamed reply
  // already handed to the connection accounts itself when it is dropped.
  auto executor = co_await asio::this_coro::executor;
  auto road_task = run_road_guarded(std::move(road));
  auto spawned = asio::co_spawn(executor, std::move(road_task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace proxy_pipeline
