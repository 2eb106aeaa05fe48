// The profiler's admin routes: the capture switch (the state's profiler flag) and the recorded
// sessions, listed, read, deleted one by one or all at once. Session replies keep their
// records' member order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "http/message.h"

namespace profiler_routes {

using boost::asio::awaitable;

awaitable<http::Response> api_profiler_status(AppState state, http::Request request);
awaitable<http::Response> api_profiler_start(AppState state, http::Request request);
awaitable<http::Response> api_profiler_stop(AppState state, http::Request request);
awaitable<http::Response> api_profiler_sessions(AppState state, http::Request request);
awaitable<http::Response> api_profiler_clear(AppState state, http::Request request);
awaitable<http::Response> api_profiler_session_detail(AppState state, http::Request request);
awaitable<http::Response> api_profiler_session_delete(AppState state, http::Request request);

}  // namespace profiler_routes
