// The road of one model request: guard, plan, row, provider call, retries, reply.
#include "server/proxy/road.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/api_keys/crypto.h"
#include "core/convert/responses.h"
#include "core/events/event_log.h"
#include "core/events/gateway_events.h"
#include "core/observability/log_operations.h"
#include "core/observability/request_log.h"
#include "core/provider/provider.h"
#include "core/proxy/client_identity.h"
#include "core/proxy/plan.h"
#include "core/proxy/upstream_errors.h"
#include "core/util/logging.h"
#include "core/util/time.h"
#include "server/proxy/accounting.h"
#include "server/proxy/activity.h"
#include "server/proxy/compat_cache.h"
#include "server/proxy/intake.h"
#include "server/proxy/relay_common.h"
#include "server/proxy/relay_stream.h"
#include "server/proxy/relay_whole.h"
#include "server/proxy/send.h"
#include "server/replies.h"

namespace road {

namespace {

namespace asio = boost::asio;

// The values of one request that outlive the steps that made them.
struct Road : RoadRequest {
  explicit Road(RoadRequest request) : RoadRequest(std::move(request)) {}

  std::int64_t start_ms = 0;
  std::string endpoint_name;
  std::optional<std::string> user_agent;
  std::string client_kind;
  std::optional<std::string> stored_key;  // the key text as stored (encrypted)
  observability::LogTicket ticket = 0;    // the request's row, once queued
  std::shared_ptr<const std::string> client_request;  // the client's body as stored text
  // A request capture whose client text is made after the request has gone out (see
  // settle_capture), with the sent text it is compared with.
  bool capture_pending = false;
  std::optional<std::string> pending_upstream_text;
  // The value the first payload was written from, freed once the request has gone out.
  util::Json payload_tree;
  // The road task's cancellation state: it records the client leaving (see client_left).
  asio::cancellation_state cancel;
};

// True once the client has gone away. The server cancels the road then; cancellation is
// reported as failed waits (see travel_guarded), and one that lands while the road waits
// on something deaf to it (the blocking pool) reaches no later wait, so every wait on the
// provider is preceded by this check.
bool client_left(const Road& road) { return road.cancel.cancelled() != asio::cancellation_type::none; }

constexpr std::string_view kClientLeft = "request terminated before completion";

// How a request whose client left before its reply is logged: 499 from the client.
ReplyOutcome client_left_outcome(const Road& road) {
  ReplyOutcome outcome;
  outcome.result.status = 499;
  outcome.result.latency_ms = util::now_ms() - road.start_ms;
  outcome.result.error = std::string(kClientLeft);
  outcome.result.error_source = "client";
  return outcome;
}

// The reply nobody reads, for a client that left.
http::Response client_left_reply() { return replies::client_left(kClientLeft); }

// Queues one group of the road's writes.
awaitable<void> queue(const Road& road, std::vector<observability::LogOperation> operations) {
  auto queuing = queue_log_writes(road.state.log_writer, std::move(operations));
  co_await std::move(queuing);
}

std::vector<observability::LogOperation> one(observability::LogOperation operation) {
  std::vector<observability::LogOperation> ops;
  ops.push_back(std::move(operation));
  return ops;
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
  co_return json_response_with_network(road.state, road.endpoint_name, 502,
                                       replies::provider_failure_body(text, provider_id));
}

// ---- the second half: the reply ----

// The row shows what the client got: a provider answer the gateway could not relay as it is
// (unreadable, undecodable, or an error event inside a success) is logged as that reply.
ReplyOutcome whole_outcome(WholeReply& whole, std::int64_t latency) {
  ReplyOutcome outcome;
  outcome.result = std::move(whole.outcome);
  outcome.result.status = static_cast<std::uint16_t>(whole.response.status);
  outcome.result.latency_ms = latency;
  if (outcome.result.status >= 400) outcome.result.error_source = "upstream";
  outcome.upstream_text = std::move(whole.upstream_text);
  outcome.client_text = std::move(whole.client_text);
  outcome.raw_texts = whole.raw_texts;
  return outcome;
}

// Queues a reply's accounting; nothing without a row. `streamed` stores stream texts as the
// replies they add up to.
awaitable<void> account(std::optional<StreamingLogContext> context, ApiProtocol client,
                        ReplyOutcome outcome, bool streamed) {
  if (!context) co_return;
  auto operations = streamed ? stream_accounting(*context, client, std::move(outcome))
                             : whole_reply_accounting(*context, std::move(outcome));
  auto queuing = queue_log_writes(std::move(context->writer), std::move(operations));
  co_await std::move(queuing);
}

RelayRequest relay_request(const Road& road, const proxy::RoadPlan& plan, bool keep_texts) {
  RelayRequest request;
  request.provider_id = plan.target.provider_id;
  request.requested_model = plan.requested_model.value_or(std::string());
  request.client_protocol = road.client_protocol;
  request.upstream_protocol = plan.upstream_protocol;
  request.db_path = road.state.paths->db_path;
  request.keep_texts = keep_texts;
  // Only an Anthropic provider's calls of the client's custom tools need telling apart.
  if (road.client_protocol == ApiProtocol::OpenAiResponses && plan.upstream_protocol == ApiProtocol::Anthropic) {
    request.custom_tools = convert::responses_custom_tool_names(road.body);
  }
  return request;
}

// Reads the provider's whole answer and relays it: as it is in the client's dialect, else
// converted.
awaitable<WholeReply> relay_whole(const Road& road, const proxy::RoadPlan& plan, http::ClientResponse response,
                                  const NetworkByteRecorder& recorder, bool keep_texts) {
  if (plan.cross) {
    auto relaying = into_converted_response(std::move(response), recorder, relay_request(road, plan, keep_texts));
    co_return co_await std::move(relaying);
  }
  auto relaying = into_proxy_response(std::move(response), recorder, road.client_protocol, keep_texts);
  co_return co_await std::move(relaying);
}

// The second half: relays the provider's answer as the client asked for it and accounts it.
awaitable<http::Response> reply(Road& road, const proxy::RoadPlan& plan, http::ClientResponse response,
                                std::optional<StreamingLogContext> context,
                                std::optional<RequestActivityGuard>& guard) {
  const bool cross = plan.cross;
  const unsigned status = response.status();
  const bool success = status >= 200 && status <= 299;
  NetworkByteRecorder recorder(road.state, road.endpoint_name);

  // Whole replies and the buffered replay: the road accounts them itself.
  if (!plan.client_stream) {
    WholeReply whole;
    std::int64_t latency = 0;
    if (plan.upstream_stream) {
      auto replaying = into_materialized_stream_response(
          std::move(response), recorder, relay_request(road, plan, plan.store_response), plan.classifier);
      whole = co_await std::move(replaying);
      latency = util::now_ms() - road.start_ms;  // the whole stream is part of this reply
    } else {
      latency = util::now_ms() - road.start_ms;  // to the response head
      auto relaying = relay_whole(road, plan, std::move(response), recorder, plan.store_response);
      whole = co_await std::move(relaying);
    }
    if (client_left(road)) {
      // The provider's transfer was stopped when the client went away.
      auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), false);
      co_await std::move(accounting);
      co_return client_left_reply();
    }
    ReplyOutcome outcome = whole_outcome(whole, latency);
    outcome.upstream_protocol = plan.upstream_protocol;
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), false);
    co_await std::move(accounting);
    co_return std::move(whole.response);
  }

  // A streaming client: a refused request is relayed whole and accounted here.
  if (!success) {
    const std::int64_t latency = context ? util::now_ms() - road.start_ms : 0;
    auto relaying = relay_whole(road, plan, std::move(response), recorder, true);
    WholeReply whole = co_await std::move(relaying);
    if (client_left(road)) {
      auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), true);
      co_await std::move(accounting);
      guard.reset();
      co_return client_left_reply();
    }
    ReplyOutcome outcome = whole_outcome(whole, latency);
    if (cross) outcome.upstream_protocol = plan.upstream_protocol;
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), true);
    co_await std::move(accounting);
    guard.reset();
    co_return std::move(whole.response);
  }

  if (!cross) {
    auto relaying = into_streaming_proxy_response(std::move(response), recorder, std::move(context),
                                                  std::move(guard), road.client_protocol, plan.hide_usage_chunk);
    guard.reset();
    co_return co_await std::move(relaying);
  }

  const std::string model = plan.requested_model.value_or(std::string());
  auto translator = stream::CrossProtocolStreamTransformer::create(
      road.client_protocol, plan.upstream_protocol, model.empty() ? std::string("unknown-model") : model);
  if (translator && translator->mode() == stream::TransformMode::AnthropicToOpenAiResponses) {
    translator->set_custom_tool_names(convert::responses_custom_tool_names(road.body));
  }
  if (!translator) {
    const std::int64_t latency = context ? util::now_ms() - road.start_ms : 0;
    const std::string message = translator.error().message;
    auto built = build_json_response(
        502, response.headers(),
        replies::dialect_error_body(road.client_protocol,
                                      fmt::format("failed to initialize streaming transformer: {}", message)),
        recorder);
    ReplyOutcome outcome;
    outcome.result.status = 502;
    outcome.result.latency_ms = latency;
    outcome.result.error = message;
    outcome.result.error_source = "gateway";
    outcome.upstream_protocol = plan.upstream_protocol;
    outcome.client_text = std::move(built.json_text);
    auto accounting = account(std::move(context), road.client_protocol, std::move(outcome), true);
    co_await std::move(accounting);
    guard.reset();
    co_return std::move(built.response);
  }
  auto relaying = into_streaming_converted_response(std::move(response), recorder, std::move(context),
                                                    std::move(guard), road.client_protocol, plan.upstream_protocol,
                                                    std::move(*translator));
  guard.reset();
  co_return co_await std::move(relaying);
}

// ---- the first half ----

// The gateway's own refusal of a request the plan turned away.
http::Response refused(const Road& road, const proxy::PlanRefusal& refusal) {
  return json_response_with_network(road.state, road.endpoint_name, refusal.status,
                                    refusal.code ? replies::coded_error_body(*refusal.code, refusal.message)
                                                 : replies::routing_error_body(refusal.message));
}

// Makes the client's text of a capture left pending and queues the capture. Runs on the
// road's worker right after the provider's request has gone out (posted by write_row), and
// again, doing nothing, once the first answer is in, before anything else is queued for the
// row: the capture always precedes the row's later writes.
void settle_capture(Road& road) {
  if (!road.capture_pending) return;
  road.capture_pending = false;
  proxy::SettledCapture settled = proxy::settle_request_capture(road.body, std::move(road.pending_upstream_text));
  road.pending_upstream_text.reset();
  if (settled.client_text) road.client_request = std::make_shared<const std::string>(std::move(*settled.client_text));
  if (road.ticket == 0 || (!road.client_request && !settled.upstream_text)) return;
  std::vector<observability::LogOperation> ops;
  ops.push_back(observability::request_capture_operation(road.ticket, road.client_request, std::move(settled.upstream_text)));
  // Not a coroutine, so it cannot wait for room: a capture goes in past a full queue's bound
  // (dropped like any group while storage fails). It is committed with the row.
  if (road.state.log_writer->submit_unbounded(std::move(ops), observability::LogWriter::Wake::later) ==
      observability::SubmitOutcome::Queued) {
    wake_writer_before_sleep(road.state.log_writer);
  }
}

// Queues the request-log row, the stored key text and the request capture before the
// provider is called; the writer compresses the capture and commits them off the road. The
// row is known only once queued: a writer that refuses it leaves the request unlogged.
awaitable<void> write_row(Road& road, proxy::RoadPlan& plan, std::optional<std::string> request_session) {
  keep_log_home();
  if (!road.key.key.empty()) {
    if (auto sealed = road.state.key_sealer->encrypt(road.key.key)) road.stored_key = std::move(*sealed);
  }
  if (plan.client_request) road.client_request = std::make_shared<const std::string>(std::move(*plan.client_request));
  observability::RequestLogInput input;
  input.timestamp = road.start_ms;
  input.session_id = std::move(request_session);
  input.source_ip = road.client_address;
  input.endpoint = road.endpoint_name;
  input.provider = plan.target.provider_id;
  input.model = plan.target.model;
  input.client_model = plan.requested_model;
  input.stream = plan.client_stream;
  input.api_key_id = road.key.id;
  input.api_key_name = road.key.name;
  input.api_key_value = road.stored_key;
  const observability::LogTicket ticket = road.state.log_writer->new_ticket();
  std::vector<observability::LogOperation> ops;
  ops.push_back(observability::insert_row_operation(ticket, std::move(input)));
  if (plan.client_text_pending) {
    road.capture_pending = true;
    road.pending_upstream_text = std::move(plan.upstream_request);
  } else if (plan.store_request && (road.client_request || plan.upstream_request)) {
    ops.push_back(observability::request_capture_operation(ticket, road.client_request, std::move(plan.upstream_request)));
  }
  const auto outcome = road.state.log_writer->submit(std::move(ops), observability::LogWriter::Wake::later);
  if (outcome == observability::SubmitOutcome::Full) {
    auto queuing = queue(road, std::move(ops));
    co_await std::move(queuing);
    road.ticket = ticket;
  } else if (outcome == observability::SubmitOutcome::Queued) {
    road.ticket = ticket;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The pending capture is made, and the payload's tree freed, while the provider works on
  // the request. The road stays where it is until a task posted after this one frees it (see
  // travel_guarded).
  road.payload_tree = std::move(plan.payload_tree);
  if (road.capture_pending || !road.payload_tree.is_null()) {
    asio::post(executor, [pending = &road] {
      settle_capture(*pending);
      pending->payload_tree = util::Json();
    });
  }
  if (outcome == observability::SubmitOutcome::Queued) wake_writer_before_sleep(road.state.log_writer);
}

awaitable<util::Result<http::ClientResponse>> send(const Road& road, const proxy::RoadPlan& plan, std::string payload) {
  static const util::HeaderMap kNoExtraHeaders;
  provider::UpstreamRequest built =
      provider::build_upstream_request_with_text(*plan.target.provider, plan.upstream_protocol, road.headers,
                                                 kNoExtraHeaders, std::move(payload), road.query, plan.upstream_stream);
  auto sending = send_upstream_request(std::move(built), *road.state.http_client);
  co_return co_await std::move(sending);
}

// The first upstream call, in a shape a spawned task can hand back. The planned payload is
// moved into the call: retries build their own bodies, so nothing reads it afterwards.
awaitable<std::optional<util::Result<http::ClientResponse>>> send_first(const Road& road, proxy::RoadPlan& plan) {
  // A client that leaves cancels the call: it is reported as the call's failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (client_left(road)) co_return util::Result<http::ClientResponse>(util::Error(std::string(kClientLeft)));
  auto sending = send(road, plan, std::move(plan.payload));
  co_return co_await std::move(sending);
}

// The event and the stored payload of a simpler body the provider accepted.
std::vector<observability::LogOperation> mode_learned(const Road& road, const proxy::RoadPlan& plan,
                                                      OpenAiCompatibilityMode mode,
                                                      std::optional<std::string> retried_request) {
  events::RecordEventInput event = events::compatibility_mode_learned(
      party_of(road), {plan.target.provider_id, plan.target.model, api_protocol_name(road.client_protocol),
                       api_protocol_name(plan.upstream_protocol), compatibility_mode_name(mode)});
  std::vector<observability::LogOperation> ops;
  ops.push_back(observability::event_operation(std::move(event)));
  if (road.ticket != 0 && plan.store_request && retried_request) {
    observability::PayloadTexts texts;
    texts[1] = std::move(retried_request);
    ops.push_back(observability::payload_operation(road.ticket, std::move(texts)));
  }
  return ops;
}

// Compatibility retries: the refused first answer waits unread while simpler bodies are
// tried; the first one accepted replaces it and its mode is remembered for the shape.
awaitable<void> retry_simpler(const Road& road, const proxy::RoadPlan& plan, http::ClientResponse& answered) {
  for (auto& [mode, candidate] : proxy::retry_candidates(plan)) {
    if (client_left(road)) break;
    std::string payload = proxy::payload_text(candidate, plan.target.model, plan.upstream_stream, plan.upstream_protocol);
    std::optional<std::string> retried_request;
    if (plan.store_request) retried_request = proxy::upstream_request_text(payload, road.client_request.get(), road.body);
    auto retrying = send(road, plan, std::move(payload));
    auto retried = co_await std::move(retrying);
    if (!retried || retried->status() >= 400) continue;  // dropped unread, silently
    answered = std::move(*retried);
    const proxy::CompatibilityShape& shape = plan.shape;
    remember_openai_compatibility_mode(road.state, shape.provider_id, shape.protocol, shape.model, shape.tools,
                                       shape.reasoning, mode);
    auto queuing = queue(road, mode_learned(road, plan, mode, std::move(retried_request)));
    co_await std::move(queuing);
    break;
  }
}

// What the reply's accounting needs; none when the row was not queued.
std::optional<StreamingLogContext> log_context(Road& road, const proxy::RoadPlan& plan) {
  if (road.ticket == 0) return std::nullopt;
  std::optional<StreamingLogContext> context;
  StreamingLogContext& c = context.emplace();
  c.writer = road.state.log_writer;
  c.endpoint = road.endpoint_name;
  c.model = plan.target.model;
  c.client_kind = road.client_kind;
  c.session_id = plan.log_session;
  c.profiler_session_id = plan.profiler_session;
  c.client_request = std::move(road.client_request);
  c.client_model = plan.requested_model;
  c.ticket = road.ticket;
  c.api_key_id = road.key.id;
  c.start_ms = road.start_ms;
  c.store_response = plan.store_response;
  c.profiler_active = plan.profiler_active;
  c.client_stream = plan.client_stream;
  return context;
}

awaitable<http::Response> travel(Road& road) {
  road.cancel = co_await asio::this_coro::cancellation_state;
  road.start_ms = util::now_ms();
  road.endpoint_name = endpoint_name(road.endpoint);
  if (auto agent = util::header_value(road.headers, "user-agent")) road.user_agent = std::string(*agent);
  road.client_kind = std::string(proxy::infer_client_kind(road.headers, road.user_agent, road.client_protocol));
  std::optional<std::string> request_session = proxy::extract_request_session_id(road.body, road.headers);

  // The guard comes first: a refused request is never counted as active.
  std::optional<RequestActivityGuard> guard;
  {
    auto taken = RequestActivityGuard::try_new_with_concurrency_check(
        road.state, road.endpoint_name, road.client_address, request_session, road.key.id, road.key.max_concurrency);
    if (!taken) {
      const std::int64_t limit = road.key.max_concurrency.value_or(0);
      auto recording = record_concurrency_event(road, taken.error().current, limit);
      co_await std::move(recording);
      co_return replies::concurrency_refusal(limit);
    }
    guard.emplace(std::move(taken).value());
  }

  // The plan: refused here, or where the request goes and the exact text it sends. The plan's
  // provider points into this snapshot, which the road keeps until its calls are done, however
  // the configuration changes meanwhile.
  const std::shared_ptr<const config::GatewayConfig> config = shared_config_snapshot(road.state);
  const proxy::LearnedModeLookup learned = [&state = road.state](const proxy::CompatibilityShape& shape) {
    return cached_openai_compatibility_mode(state, shape.provider_id, shape.protocol, shape.model, shape.tools,
                                            shape.reasoning);
  };
  proxy::PlanOutcome planned = proxy::plan_request(proxy::PlanInput{*config, road.endpoint, road.client_protocol,
                                                                    road.body, road.headers,
                                                                    road.state.profiler_active->load() != 0, learned});
  if (!planned) co_return refused(road, planned.error());
  proxy::RoadPlan& plan = *planned;

  // Everything the request sends is known before the row is written, so the row, the stored
  // key text and the request capture go to the database in one trip.
  auto writing = write_row(road, plan, std::move(request_session));
  co_await std::move(writing);

  std::optional<util::Result<http::ClientResponse>> first;
  {
    auto calling = send_first(road, plan);
    first = co_await std::move(calling);
  }
  settle_capture(road);
  if (!first->has_value() && !client_left(road)) {
    auto failing = upstream_call_failed(road, plan.target.provider_id, first->error().message);
    co_return co_await std::move(failing);
  }
  std::optional<http::ClientResponse> answered;
  if (first->has_value()) answered = std::move(**first);
  if (answered && answered->status() >= 400) {
    auto retrying = retry_simpler(road, plan, *answered);
    co_await std::move(retrying);
  }

  std::optional<StreamingLogContext> context = log_context(road, plan);
  // A client that left while the provider was being asked: the call is dropped (which stops
  // it) and the request is accounted as the client's.
  if (client_left(road)) {
    answered.reset();
    auto accounting = account(std::move(context), road.client_protocol, client_left_outcome(road), false);
    co_await std::move(accounting);
    co_return client_left_reply();
  }
  auto replying = reply(road, plan, std::move(*answered), std::move(context), guard);
  co_return co_await std::move(replying);
}

// Keeps a failure inside the road from reaching the connection as an exception. The client
// leaving is reported as failed waits, not exceptions, so the road always reaches its
// accounting.
awaitable<http::Response> travel_guarded(std::unique_ptr<Road> road) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<http::Response> response;
  try {
    auto running = travel(*road);
    response = co_await std::move(running);
  } catch (const std::exception& e) {
    util::log(util::kServerTarget).error("proxy request failed: {}", e.what());
  }
  // The request's parsed body (for a large request, tens of thousands of nodes) is freed after
  // the reply is on its way, not before it, and after every task the road posted for itself.
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [finished = std::move(road)] {});
  if (!response) co_return replies::internal_error();
  co_return std::move(*response);
}

}  // namespace

awaitable<http::Response> run_road(RoadRequest request) {
  if (request.state.road_stand_in) co_return (*request.state.road_stand_in)(request);
  auto road = std::make_unique<Road>(std::move(request));
  // The road runs as a task of its own that hears the connection's cancellation: a client
  // that leaves before its reply stops the provider's call (or the reading of its answer),
  // and the road still accounts the request once, as the client's (499). A streamed reply
  // already handed to the connection accounts itself when it is dropped.
  auto executor = co_await asio::this_coro::executor;
  auto road_task = travel_guarded(std::move(road));
  auto spawned = asio::co_spawn(executor, std::move(road_task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace road
