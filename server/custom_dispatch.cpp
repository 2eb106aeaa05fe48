// Custom endpoints take the built-in routes' own steps; only the endpoint name (the custom id)
// and the way the route is found differ.
#include "server/custom_dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "server/proxy/entry.h"
#include "core/routing/custom_route.h"

namespace custom_dispatch {

namespace {

// The client dialect of a model-call route; none for the model list and the token count.
std::optional<ApiProtocol> model_call_dialect(routing::CustomRouteKind kind) {
  switch (kind) {
    case routing::CustomRouteKind::AnthropicMessages: return ApiProtocol::Anthropic;
    case routing::CustomRouteKind::OpenAiChat: return ApiProtocol::OpenAiChat;
    case routing::CustomRouteKind::OpenAiResponses: return ApiProtocol::OpenAiResponses;
    case routing::CustomRouteKind::Models:
    case routing::CustomRouteKind::AnthropicCountTokens: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<http::Response> dynamic_fallback(AppState state, http::Request request) {
  // The snapshot is shared, not copied, so every stray path can afford it. A change of the
  // configuration applies from the next request; the road keeps the snapshot it takes.
  std::shared_ptr<const config::GatewayConfig> config = shared_config_snapshot(state);
  auto match = routing::match_custom_route(*config, request.path());
  // Both refusals come before any key check or body read, and neither is logged or counted.
  if (!match) co_return http::Response::text(404, "not found");

  const http::Method method = request.method();
  if (match->kind == routing::CustomRouteKind::Models && method == http::Method::get) {
    auto listing = road::model_list(std::move(state), std::move(request), std::move(match->endpoint_id),
                                            std::move(config));
    co_return co_await std::move(listing);
  }
  if (method != http::Method::post) co_return http::Response::text(405, "method not allowed");
  if (match->kind == routing::CustomRouteKind::AnthropicCountTokens) {
    auto counting = road::count_tokens(std::move(state), std::move(request), std::move(match->endpoint_id));
    co_return co_await std::move(counting);
  }
  auto dialect = model_call_dialect(match->kind);
  if (!dialect) co_return http::Response::text(405, "method not allowed");  // POST on a model list
  auto calling = road::model_request(std::move(state), std::move(request),
                                             EndpointRef::custom(std::move(match->endpoint_id)), *dialect);
  co_return co_await std::move(calling);
}

}  // namespace custom_dispatch
