// The web UI and the public files of the site root: the built UI folder served with an SPA
// fallback, the landing page, favicon, manifest, robots text, sitemap, the liveness probe and
// a stub for clients that post telemetry batches. None of these checks a login.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "http/message.h"

namespace ui_routes {

using boost::asio::awaitable;

awaitable<http::Response> serve_from_ui(const AppState& state, std::string relative, bool spa_fallback);
awaitable<http::Response> serve_file(std::filesystem::path file);

awaitable<http::Response> root_entry(AppState state);
http::Response ui_redirect();
awaitable<http::Response> ui_index(AppState state);
awaitable<http::Response> ui_path(AppState state, std::string tail);
awaitable<http::Response> asset_path(AppState state, std::string tail);
awaitable<http::Response> favicon(AppState state);
awaitable<http::Response> manifest(AppState state);
awaitable<http::Response> root_public_file(AppState state, std::string segment);
http::Response robots_txt();
http::Response sitemap_xml(const http::Request& request);
http::Response health();
http::Response anthropic_event_logging_batch();

}  // namespace ui_routes
