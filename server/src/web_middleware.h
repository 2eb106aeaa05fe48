// The one layer over the whole route table: while web login is on, admin API requests
// (paths under /api/) need a live login session, except on the paths of enabled custom
// endpoints that no fixed route serves; everything else passes. While login is off, the
// replies of /health, /auth/ and /api/ paths are marked as not to be cached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.h"
#include "http/router.h"

namespace web_middleware {

void apply_no_store_headers(http::Headers& headers);

boost::asio::awaitable<http::Response> web_auth_middleware(AppState state, http::Request request, http::Next next);

}  // namespace web_middleware
