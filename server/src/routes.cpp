/*
 * Builds the route table and wraps it in the web login layer. Small adapters give the handlers of
 * auth_routes and ui_routes one shape: those that need the shared state take an AppState first and
 * are bound to it by with_state, the rest take only the request. Where a handler needs a parsed
 * body or a path capture, its adapter extracts that first and answers with the extractor's
 * rejection on failure, so the handler runs only on usable input. build_router ties paths to
 * adapters, then adds the fallback and the layer.
 */
#include "routes.h"

#include "auth_routes.h"
#include "http/extract.h"
#include "ui_routes.h"
#include "web_middleware.h"

namespace {

using boost::asio::awaitable;

// Adapters from the router's handler shape to handlers that take the state first.
template <class F>
http::Handler with_state(const AppState& state, F handler) {
  // Not a coroutine itself: the handler's own frame takes the state and request by value.
  return [state, handler](http::Request request) { return handler(state, std::move(request)); };
}

awaitable<http::Response> fallback(AppState, http::Request) { co_return http::Response::text(404, "not found"); }

// Passes the inner awaitable on without being a coroutine. That works because root_entry takes its
// AppState by value, so nothing refers to this function's parameters after it returns.
awaitable<http::Response> root(AppState s, http::Request) { return ui_routes::root_entry(std::move(s)); }
awaitable<http::Response> health(http::Request) { co_return ui_routes::health(); }
awaitable<http::Response> robots(http::Request) { co_return ui_routes::robots_txt(); }
awaitable<http::Response> sitemap(http::Request request) { co_return ui_routes::sitemap_xml(request); }
awaitable<http::Response> manifest(AppState s, http::Request) { return ui_routes::manifest(std::move(s)); }

awaitable<http::Response> auth_session(AppState s, http::Request request) {
  co_return auth_routes::auth_session(std::move(s), request);
}

awaitable<http::Response> auth_login(AppState s, http::Request request) {
  // The request lives in this coroutine's frame, which lasts until the awaited login ends, so
  // references to it hold across both awaits.
  auto body = co_await http::json_body(request);
  if (!body) co_return body.rejection();
  co_return co_await auth_routes::auth_login(std::move(s), request, std::move(*body));
}

awaitable<http::Response> auth_logout(AppState s, http::Request request) {
  co_return auth_routes::auth_logout(std::move(s), request);
}

awaitable<http::Response> api_auth_web(AppState s, http::Request) { co_return auth_routes::api_auth_web(std::move(s)); }

awaitable<http::Response> api_auth_web_update(AppState s, http::Request request) {
  // The converter turns the JSON into an UpdateWebAuthBody; a body that is refused returns before
  // any update is tried.
  auto body = co_await http::json_record<auth_routes::UpdateWebAuthBody>(request,
                                                                        auth_routes::update_web_auth_body_from_json);
  if (!body) co_return body.rejection();
  co_return co_await auth_routes::api_auth_web_update(std::move(s), std::move(*body));
}

awaitable<http::Response> event_logging_batch(http::Request) { co_return ui_routes::anthropic_event_logging_batch(); }
awaitable<http::Response> ui_redirect(http::Request) { co_return ui_routes::ui_redirect(); }
awaitable<http::Response> ui_index(AppState s, http::Request) { return ui_routes::ui_index(std::move(s)); }
awaitable<http::Response> favicon(AppState s, http::Request) { return ui_routes::favicon(std::move(s)); }

awaitable<http::Response> root_public_file(AppState s, http::Request request) {
  // The capture name must match "{filename}" in build_router.
  auto name = http::path_text(request, "filename");
  if (!name) co_return name.rejection();
  co_return co_await ui_routes::root_public_file(std::move(s), std::move(*name));
}

awaitable<http::Response> ui_path(AppState s, http::Request request) {
  auto tail = http::path_text(request, "path");
  if (!tail) co_return tail.rejection();
  co_return co_await ui_routes::ui_path(std::move(s), std::move(*tail));
}

awaitable<http::Response> asset_path(AppState s, http::Request request) {
  // The capture leaves out the prefix: /assets/js/app.js gives "js/app.js", and
  // ui_routes::asset_path puts "assets/" back.
  auto tail = http::path_text(request, "path");
  if (!tail) co_return tail.rejection();
  co_return co_await ui_routes::asset_path(std::move(s), std::move(*tail));
}

}  // namespace

http::Router build_router(AppState state) {
  http::Router router;
  router.get("/", with_state(state, root));
  router.get("/health", health);
  router.get("/robots.txt", robots);
  router.get("/sitemap.xml", sitemap);
  router.get("/site.webmanifest", with_state(state, manifest));
  router.get("/auth/session", with_state(state, auth_session));
  router.post("/auth/login", with_state(state, auth_login));
  router.post("/auth/logout", with_state(state, auth_logout));
  // The login check goes by path prefix, so an admin route is covered only while it is registered
  // under /api/.
  router.get("/api/auth/web", with_state(state, api_auth_web));
  router.post("/api/auth/web", with_state(state, api_auth_web_update));
  router.post("/anthropic/api/event_logging/batch", event_logging_batch);
  router.get("/ui", ui_redirect);
  router.get("/ui/", with_state(state, ui_index));
  router.get("/favicon.ico", with_state(state, favicon));
  router.get("/{filename}", with_state(state, root_public_file));
  router.get("/ui/{*path}", with_state(state, ui_path));
  router.get("/assets/{*path}", with_state(state, asset_path));

  router.fallback(with_state(state, fallback));
  // The middleware takes state, request and next by value, so its frame owns them once this lambda
  // has returned.
  router.layer([state](http::Request request, http::Next next) {
    return web_middleware::web_auth_middleware(state, std::move(request), next);
  });
  return router;
}
