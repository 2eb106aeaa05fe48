// The one layer over the whole route table. First, a request whose Host is not a name of
// this machine (see request_site::host_allowed) gets 403 {"error":"Host not allowed"}. While
// web login is on, admin API requests (paths under /api/) need a live login session, except
// on the paths of enabled custom endpoints that no fixed route serves; everything else
// passes. The replies of /api/ paths are always marked as not to be cached, those of /health
// and /auth/ while login is off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "http/router.h"

namespace web_middleware {

void apply_no_store_headers(http::Headers& headers);

boost::asio::awaitable<http::Response> web_auth_middleware(AppState state, http::Request request, http::Next next);

}  // namespace web_middleware
