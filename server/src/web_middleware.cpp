#include "web_middleware.h"

#include "auth/session.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routing/custom_route.h"
#include "util/text.h"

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

// Host (lower-cased, IPv6 brackets kept) and port of "host[:port]"; `default_port` when none.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
  std::string_view host = authority;
  std::string_view port = default_port;
  if (starts_with(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{util::ascii_lower(host), std::string(port)};
}

// Whether a browser sent this request from another site. Browsers that send
// Sec-Fetch-Site say so directly; older ones are judged by Origin against the authority
// the request was sent to. Clients that send neither header (curl, SDKs) are not browsers.
bool is_cross_site(const http::Request& request) {
  if (auto site = header_value(request, "sec-fetch-site")) return *site != "same-origin" && *site != "none";
  auto origin = header_value(request, "origin");
  if (!origin) return false;
  auto scheme_end = origin->find("://");
  if (scheme_end == std::string::npos) return true;  // "null" and anything else unreadable
  std::string scheme = util::ascii_lower(std::string_view(*origin).substr(0, scheme_end));
  std::string_view origin_authority = std::string_view(*origin).substr(scheme_end + 3);
  if (origin_authority.find('/') != std::string_view::npos) return true;
  auto from = split_authority(origin_authority, scheme == "https" ? "443" : "80");
  std::optional<std::string> authority;
  if (request.protocol() == http::Protocol::http2) authority = header_value(request, ":authority");
  if (!authority) authority = header_value(request, "host");
  if (!from || !authority) return true;
  auto to = split_authority(*authority, request.secure() ? "443" : "80");
  return !to || *from != *to;
}

bool changes_state(http::Method method) { return method != http::Method::get && method != http::Method::head; }

}  // namespace

void apply_no_store_headers(http::Headers& headers) {
  headers.set(http::Field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  headers.set(http::Field::pragma, "no-cache");
  headers.set(http::Field::expires, "0");
}

boost::asio::awaitable<http::Response> web_auth_middleware(AppState state, http::Request request, http::Next next) {
  std::string path(request.path());
  // Every request passes here, proxied ones included: read the two facts needed under the
  // read lock instead of copying the whole configuration.
  bool login_on = read_config(state, [](const config::GatewayConfig& c) { return c.web_auth && c.web_auth->enabled; });
  // An admin API path, whatever the method, unless it is a custom endpoint's. Custom routes
  // are served by the fallback alone, so a path counts as custom only when no fixed route
  // serves it: a mount under /api/ must not open an admin route to anyone. The router, the
  // fallback and this check all see the same raw path, neither normalised nor decoded.
  std::optional<bool> guarded;
  auto is_guarded = [&] {
    if (!guarded) {
      guarded = starts_with(path, "/api/") &&
                (next.serves(path) || !read_config(state, [&](const config::GatewayConfig& c) {
                  return routing::match_custom_route(c, path).has_value();
                }));
    }
    return *guarded;
  };
  if (login_on && !is_public_path(path) && request.method() != http::Method::options && is_guarded() &&
      !state.sessions->read_session(header_value(request, "cookie"))) {
    http::Response refusal = http::Response::json(401, util::Json{{"error", "Authentication required"}});
    apply_no_store_headers(refusal.headers);
    co_return refusal;
  }
  // A page of another site can make the browser send bodiless or form posts here, with the
  // login cookie when there is one; only the UI's own pages may change anything.
  if (changes_state(request.method()) && starts_with(path, "/api/") && is_cross_site(request) && is_guarded()) {
    http::Response refusal = http::Response::json(403, util::Json{{"error", "Cross-origin request refused"}});
    apply_no_store_headers(refusal.headers);
    co_return refusal;
  }
  http::Response reply = co_await next(std::move(request));
  if (!login_on && marks_no_store(path)) apply_no_store_headers(reply.headers);
  co_return reply;
}

}  // namespace web_middleware
