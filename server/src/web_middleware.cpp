#include "web_middleware.h"

#include "auth/session.h"

#include <array>
#include <string_view>

#include "routing/custom_route.h"

namespace web_middleware {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_public_path(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kExact{"/", "/ui", "/health", "/anthropic", "/openai", "/favicon.ico"};
  static constexpr std::array<std::string_view, 5> kPrefix{"/auth/", "/ui/", "/assets/", "/anthropic/", "/openai/"};
  for (auto exact : kExact) {
    if (path == exact) return true;
  }
  for (auto prefix : kPrefix) {
    if (starts_with(path, prefix)) return true;
  }
  return false;
}

bool marks_no_store(std::string_view path) {
  return path == "/health" || starts_with(path, "/auth/") || starts_with(path, "/api/");
}

}  // namespace

void apply_no_store_headers(http::Headers& headers) {
  headers.set(http::Field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  headers.set(http::Field::pragma, "no-cache");
  headers.set(http::Field::expires, "0");
}

boost::asio::awaitable<http::Response> web_auth_middleware(AppState state, http::Request request, http::Next next) {
  std::string path(request.path());
  config::GatewayConfig snapshot = config_snapshot(state);
  bool login_on = snapshot.web_auth && snapshot.web_auth->enabled;
  if (!login_on) {
    http::Response reply = co_await next(std::move(request));
    if (marks_no_store(path)) apply_no_store_headers(reply.headers);
    co_return reply;
  }
  if (is_public_path(path) || request.method() == http::Method::options ||
      routing::match_custom_route(snapshot, path) || !starts_with(path, "/api/")) {
    co_return co_await next(std::move(request));
  }
  if (!state.sessions->read_session(header_value(request, "cookie"))) {
    http::Response refusal = http::Response::json(401, util::Json{{"error", "Authentication required"}});
    apply_no_store_headers(refusal.headers);
    co_return refusal;
  }
  co_return co_await next(std::move(request));
}

}  // namespace web_middleware
