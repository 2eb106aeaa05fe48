// The client model API on the built-in routes: messages, chat completions and responses
// (key, body, ingress count, client address, then the road), the token count and the
// model list, which the gateway answers itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "server/app_state.h"
#include "http/message.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"

namespace road {

using boost::asio::awaitable;

// POST /v1/messages and its aliases: Anthropic Messages on the endpoint "anthropic".
awaitable<http::Response> anthropic_messages(AppState state, http::Request request);
// POST .../chat/completions: OpenAI Chat Completions on the endpoint "openai".
awaitable<http::Response> openai_chat_completions(AppState state, http::Request request);
// POST .../responses: OpenAI Responses on the endpoint "openai".
awaitable<http::Response> openai_responses(AppState state, http::Request request);
// POST /v1/messages/count_tokens and its aliases: {"input_tokens": n}, a size estimate.
awaitable<http::Response> anthropic_count_tokens(AppState state, http::Request request);
// GET /v1/models and its aliases: the models the "openai" endpoint can route.
awaitable<http::Response> openai_models(AppState state, http::Request request);

// The steps behind those routes, shared with the custom endpoints, which run them under their
// own endpoint name. Each first refuses a browser request sent from another site (see
// request_site::is_cross_site_model_call) with 403 in its dialect's error shape.

// A proxied model call, in this order: key (the body stays unread on a refusal), body within
// the limit, ingress count, client address, then the road.
awaitable<http::Response> model_request(AppState state, http::Request request, EndpointRef endpoint,
                                        ApiProtocol client_protocol);
// The token estimate: key, body, ingress; the reply counts as egress of `endpoint`.
awaitable<http::Response> count_tokens(AppState state, http::Request request, std::string endpoint);
// The model list of the "openai" endpoint, to a key allowed on `key_endpoint`; counted nowhere.
// Listed from `config`, or from the live configuration after the key check when it is null.
awaitable<http::Response> model_list(AppState state, http::Request request, std::string key_endpoint,
                                     std::shared_ptr<const config::GatewayConfig> config);

}  // namespace road
