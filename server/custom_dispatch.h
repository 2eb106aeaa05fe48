// The router's fallback: every request no fixed route serves lands here and is served by the
// enabled custom endpoint that mounts its path (model list, token count or a proxied model
// call, under the endpoint's id), or answered 404 "not found" / 405 "method not allowed".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "http/message.h"

namespace custom_dispatch {

boost::asio::awaitable<http::Response> dynamic_fallback(AppState state, http::Request request);

}  // namespace custom_dispatch
