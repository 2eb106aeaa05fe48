// Handlers of the built-in client model routes.
#include "server/proxy/entry.h"

#include <utility>

#include "core/models/models.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/proxy/upstream_errors.h"
#include "server/proxy/intake.h"
#include "server/proxy/road.h"
#include "server/replies.h"
#include "server/request_site.h"

namespace road {

namespace {

// A page of another site would spend the user's provider credit through the browser (a
// text/plain form post needs no preflight): refused before the key check, in the dialect.
std::optional<http::Response> cross_site_refusal(const http::Request& request, ApiProtocol dialect) {
  // Decided without waiting, so a refused request reaches neither the key lookup nor the body read
  // and adds nothing to the byte counters.
  if (!request_site::is_cross_site_model_call(request)) return std::nullopt;
  return replies::cross_site_refusal(dialect);
}

}  // namespace

// State, request and endpoint come by value so that the coroutine's frame owns them across every
// wait; the helpers below are handed references into that frame.
awaitable<http::Response> model_request(AppState state, http::Request request, EndpointRef endpoint,
                                        ApiProtocol client_protocol) {
  if (auto refusal = cross_site_refusal(request, client_protocol)) co_return std::move(*refusal);
  std::optional<std::string> query = query_text(request);
  util::HeaderMap headers = copy_headers(request);

  auto check = authorize_request_with_context(state, headers, endpoint.name());
  auto key = co_await std::move(check);
  if (!key) co_return key.rejection();

  // The body limit is looked up during this call, after the key check, so a limit changed while
  // the key was being resolved already applies.
  auto reading = read_json_request_with_size(state, request, client_protocol);
  auto body = co_await std::move(reading);
  if (!body) co_return body.rejection();
  // Reached only by a body that was read and parsed: one over the limit or not valid JSON adds
  // nothing. The name is used here before the endpoint is moved into the road request.
  count_ingress(state, endpoint.name(), body->size);

  // Has to come before the headers are moved away below; the peer address serves only when the
  // headers yield none.
  std::optional<std::string> client_address = extract_client_ip(headers, request.peer());
  auto running = run_road(RoadRequest{std::move(state), std::move(headers), std::move(body->value),
                                      std::move(endpoint), client_protocol, std::move(client_address),
                                      std::move(*key), std::move(query)});
  co_return co_await std::move(running);
}

awaitable<http::Response> count_tokens(AppState state, http::Request request, std::string endpoint) {
  if (auto refusal = cross_site_refusal(request, ApiProtocol::Anthropic)) co_return std::move(*refusal);
  // The temporary header copy may die with this statement: the check copies what it needs into its
  // own lookup before it returns the awaitable.
  auto check = authorize_request(state, copy_headers(request), endpoint);
  // The sense is reversed from the call with context: a value here is the refusal, and an empty
  // result lets the request go on.
  if (auto refusal = co_await std::move(check)) co_return std::move(*refusal);

  auto reading = read_json_request_with_size(state, request, ApiProtocol::Anthropic);
  auto body = co_await std::move(reading);
  if (!body) co_return body.rejection();
  count_ingress(state, endpoint, body->size);
  co_return json_response_with_network(state, endpoint, 200,
                                                     util::Json{{"input_tokens", models::walk(body->value)}});
}

awaitable<http::Response> model_list(AppState state, http::Request request, std::string key_endpoint,
                                     std::shared_ptr<const config::GatewayConfig> config) {
  if (auto refusal = cross_site_refusal(request, ApiProtocol::OpenAiChat)) co_return std::move(*refusal);
  auto check = authorize_request(state, copy_headers(request), key_endpoint);
  if (auto refusal = co_await std::move(check)) co_return std::move(*refusal);
  // The snapshot is held by this local pointer, which keeps the configuration alive while the
  // reply is built from it.
  if (!config) config = shared_config_snapshot(state);
  // Neither counted as ingress nor as egress: the list is the gateway's own answer.
  co_return http::Response::json(200, models::model_list_reply(*config, "openai"));
}

// Not a coroutine itself: it moves its arguments into the frame of model_request and hands back
// that awaitable, so nothing refers to this function's locals later. The other route handlers
// below do the same.
awaitable<http::Response> anthropic_messages(AppState state, http::Request request) {
  return model_request(std::move(state), std::move(request), EndpointRef::anthropic(), ApiProtocol::Anthropic);
}

awaitable<http::Response> openai_chat_completions(AppState state, http::Request request) {
  return model_request(std::move(state), std::move(request), EndpointRef::openai(), ApiProtocol::OpenAiChat);
}

// Shares its endpoint with chat completions, so the ingress of both adds up in one entry; only the
// protocol differs.
awaitable<http::Response> openai_responses(AppState state, http::Request request) {
  return model_request(std::move(state), std::move(request), EndpointRef::openai(), ApiProtocol::OpenAiResponses);
}

awaitable<http::Response> anthropic_count_tokens(AppState state, http::Request request) {
  return count_tokens(std::move(state), std::move(request), "anthropic");
}

// The null configuration makes model_list take the live one.
awaitable<http::Response> openai_models(AppState state, http::Request request) {
  return model_list(std::move(state), std::move(request), "openai", nullptr);
}

}  // namespace road
