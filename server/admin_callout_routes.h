// The two admin routes that call out of the gateway: the provider connection test (one small
// fixed request to a configured provider) and the version check (one registry document).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "http/message.h"

namespace admin_routes {

using boost::asio::awaitable;

// POST /api/providers/{id}/test: 404 for an unknown provider, 502 when the request could not
// be sent, otherwise 200 with the judged outcome. Nothing is recorded.
awaitable<http::Response> api_provider_test(AppState state, http::Request request);

// GET /api/version/check: the registry's version for the running version's channel; every
// failure answers 502 with {"error": message}.
awaitable<http::Response> api_version_check(AppState state, http::Request request);

}  // namespace admin_routes
