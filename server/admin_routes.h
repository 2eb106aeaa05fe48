// The admin API's handlers for the configuration, custom endpoints, routing presets and
// gateway keys. Each takes the shared state and the request, extracts its own inputs (the
// refusals of admin_extract.h), and answers with JSON: {"error": message} on a refusal.
// Every configuration change holds the state's change lock from its snapshot to its
// replace_config, so overlapping changes apply one after the other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "http/message.h"

namespace admin_routes {

using boost::asio::awaitable;

awaitable<http::Response> api_config(AppState state, http::Request request);
awaitable<http::Response> api_config_update(AppState state, http::Request request);
awaitable<http::Response> api_config_info(AppState state, http::Request request);
awaitable<http::Response> api_providers(AppState state, http::Request request);

awaitable<http::Response> api_custom_endpoints(AppState state, http::Request request);
awaitable<http::Response> api_custom_endpoints_create(AppState state, http::Request request);
awaitable<http::Response> api_custom_endpoints_update(AppState state, http::Request request);
awaitable<http::Response> api_custom_endpoints_delete(AppState state, http::Request request);

awaitable<http::Response> api_routing_presets_create(AppState state, http::Request request);
awaitable<http::Response> api_routing_presets_apply(AppState state, http::Request request);
awaitable<http::Response> api_routing_presets_delete(AppState state, http::Request request);

awaitable<http::Response> api_keys_list(AppState state, http::Request request);
awaitable<http::Response> api_keys_create(AppState state, http::Request request);
awaitable<http::Response> api_keys_patch(AppState state, http::Request request);
awaitable<http::Response> api_keys_delete(AppState state, http::Request request);
awaitable<http::Response> api_keys_reveal(AppState state, http::Request request);

}  // namespace admin_routes
