#include "server/web_middleware.h"

#include "core/auth/session.h"

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "server/replies.h"
#include "server/request_site.h"
#include "core/routing/custom_route.h"
#include "core/util/logging.h"
#include "core/util/text.h"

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

bool changes_state(http::Method method) { return method != http::Method::get && method != http::Method::head; }

// Says once per host name (for the first few names) that requests for it were refused; a
// page that rebinds its name sends many.
void note_refused_host(std::string_view host) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> noted;
  constexpr std::size_t kMaxNoted = 64;
  {
    std::lock_guard lock(mutex);
    if (noted.size() >= kMaxNoted || noted.contains(host)) return;
    noted.emplace(host);
  }
  std::string shown(host.substr(0, 256));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  util::log(util::kServerTarget).debug("refused requests for host \"{}\": not a name of this machine", shown);
}

}  // namespace

void apply_no_store_headers(http::Headers& headers) {
  headers.set(http::Field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  headers.set(http::Field::pragma, "no-cache");
  headers.set(http::Field::expires, "0");
}

boost::asio::awaitable<http::Response> web_auth_middleware(AppState state, http::Request request, http::Next next) {
  // A view into the request: read only before the request is handed on.
  const std::string_view path = request.path();
  // A Host is checked as sent, whatever its bytes; HTTP/1.1 without one never gets here, and
  // a request without one is from no browser.
  std::optional<std::string_view> host;
  if (auto it = request.headers().find(http::Field::host); it != request.headers().end()) {
    host = std::string_view(it->value().data(), it->value().size());
  }
  // Every request passes here, proxied ones included: read the facts needed under the read
  // lock instead of copying the whole configuration.
  struct Facts {
    bool login_on;
    bool host_ok;
  };
  Facts facts = read_config(state, [&](const config::GatewayConfig& c) {
    return Facts{c.web_auth && c.web_auth->enabled, !host || request_site::host_allowed(*host, c)};
  });
  if (!facts.host_ok) {
    note_refused_host(*host);
    co_return replies::error(403, "Host not allowed");
  }
  const bool login_on = facts.login_on;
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
    http::Response refusal = replies::error(401, "Authentication required");
    apply_no_store_headers(refusal.headers);
    co_return refusal;
  }
  // A page of another site can make the browser send bodiless or form posts here, with the
  // login cookie when there is one; only the UI's own pages may change anything.
  if (changes_state(request.method()) && starts_with(path, "/api/") && request_site::is_cross_site(request) &&
      is_guarded()) {
    http::Response refusal = replies::error(403, "Cross-origin request refused");
    apply_no_store_headers(refusal.headers);
    co_return refusal;
  }
  // Admin API replies carry provider keys and revealed gateway keys: never cached, login or
  // not. The other marked paths only while login is off.
  const bool no_store = starts_with(path, "/api/") || (!login_on && marks_no_store(path));
  http::Response reply = co_await next(std::move(request));
  if (no_store) apply_no_store_headers(reply.headers);
  co_return reply;
}

}  // namespace web_middleware
