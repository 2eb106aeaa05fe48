/*
 * Builds the gateway's router: it binds the application state to the handlers that need it,
 * registers each under a method and path, and returns the finished table. Handlers that already
 * take state and request are registered through with_state directly. The small functions in the
 * unnamed namespace adapt the rest: where a handler needs a JSON body or a path parameter they
 * extract it first, and a failed extraction answers with its own rejection, so the real handler is
 * not called. The fallback and the web access middleware are installed after the routes.
 */
#include "server/routes.h"

#include "server/admin_callout_routes.h"
#include "server/admin_read_routes.h"
#include "server/admin_routes.h"
#include "server/auth_routes.h"
#include "server/custom_dispatch.h"
#include "http/extract.h"
#include "server/profiler_routes.h"
#include "server/proxy/entry.h"
#include "server/ui_routes.h"
#include "server/web_middleware.h"

namespace {

using boost::asio::awaitable;

// Adapters from the router's handler shape to handlers that take the state first.
template <class F>
http::Handler with_state(const AppState& state, F handler) {
  // Not a coroutine itself: the handler's own frame takes the state and request by value.
  return [state, handler](http::Request request) { return handler(state, std::move(request)); };
}

// Not a coroutine: it passes on the awaitable that root_entry returns, without a frame of its own.
// `s` is gone before that awaitable runs, so the callee has to own the state it is given; the same
// holds for manifest, ui_index and favicon.
awaitable<http::Response> root(AppState s, http::Request) { return ui_routes::root_entry(std::move(s)); }
// The reply is computed without waiting; the coroutine exists to give it the awaitable return type
// the router's handler shape asks for.
awaitable<http::Response> health(http::Request) { co_return ui_routes::health(); }
awaitable<http::Response> robots(http::Request) { co_return ui_routes::robots_txt(); }
awaitable<http::Response> sitemap(http::Request request) { co_return ui_routes::sitemap_xml(request); }
awaitable<http::Response> manifest(AppState s, http::Request) { return ui_routes::manifest(std::move(s)); }

// The session handler returns a finished response, not an awaitable, so it runs to its end on the
// calling thread without suspending.
awaitable<http::Response> auth_session(AppState s, http::Request request) {
  co_return auth_routes::auth_session(std::move(s), request);
}

awaitable<http::Response> auth_login(AppState s, http::Request request) {
  // The body is read before anything else, because the login handler takes it as an already parsed
  // value.
  auto body = co_await http::json_body(request);
  if (!body) co_return body.rejection();
  // State and body are moved, as nothing here needs them again. The request is passed as it stands
  // and stays alive in this frame until the awaited login has completed.
  co_return co_await auth_routes::auth_login(std::move(s), request, std::move(*body));
}

awaitable<http::Response> auth_logout(AppState s, http::Request request) {
  co_return auth_routes::auth_logout(std::move(s), request);
}

awaitable<http::Response> api_auth_web(AppState s, http::Request) { co_return auth_routes::api_auth_web(std::move(s)); }

awaitable<http::Response> api_auth_web_update(AppState s, http::Request request) {
  // Goes one step further than json_body: the parsed JSON is turned into an UpdateWebAuthBody by
  // the given converter, so the handler receives typed fields. A body that cannot be turned into
  // one ends in the rejection below.
  auto body = co_await http::json_record<auth_routes::UpdateWebAuthBody>(request,
                                                                        auth_routes::update_web_auth_body_from_json);
  if (!body) co_return body.rejection();
  co_return co_await auth_routes::api_auth_web_update(std::move(s), std::move(*body));
}

// The request is left unnamed and unread, so the content of the posted batch has no influence on
// the reply. It needs no state either and is registered without with_state.
awaitable<http::Response> event_logging_batch(http::Request) { co_return ui_routes::anthropic_event_logging_batch(); }
awaitable<http::Response> ui_redirect(http::Request) { co_return ui_routes::ui_redirect(); }
awaitable<http::Response> ui_index(AppState s, http::Request) { return ui_routes::ui_index(std::move(s)); }
awaitable<http::Response> favicon(AppState s, http::Request) { return ui_routes::favicon(std::move(s)); }

awaitable<http::Response> root_public_file(AppState s, http::Request request) {
  // The name must match the placeholder in the "/{filename}" route of build_router; rename both
  // together.
  auto name = http::path_text(request, "filename");
  if (!name) co_return name.rejection();
  co_return co_await ui_routes::root_public_file(std::move(s), std::move(*name));
}

awaitable<http::Response> ui_path(AppState s, http::Request request) {
  // "path" names the catch-all part of "/ui/{*path}", which can span several segments, unlike the
  // single segment of root_public_file. asset_path reads the same name from "/assets/{*path}".
  auto tail = http::path_text(request, "path");
  if (!tail) co_return tail.rejection();
  co_return co_await ui_routes::ui_path(std::move(s), std::move(*tail));
}

awaitable<http::Response> asset_path(AppState s, http::Request request) {
  auto tail = http::path_text(request, "path");
  if (!tail) co_return tail.rejection();
  co_return co_await ui_routes::asset_path(std::move(s), std::move(*tail));
}

}  // namespace

// Every with_state call copies the state into its closure. Changing the caller's AppState object
// afterwards therefore does not reach the handlers; they see later changes just through what the
// copies share.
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
  // From here on the admin and profiler handlers have the state-then-request shape themselves, so
  // they need no adapter above. Handlers with an {id}, {endpoint} or {name} in their path get the
  // whole request and take the value from it.
  router.get("/api/status", with_state(state, admin_routes::api_status));
  router.get("/api/config", with_state(state, admin_routes::api_config));
  router.put("/api/config", with_state(state, admin_routes::api_config_update));
  router.get("/api/config/info", with_state(state, admin_routes::api_config_info));
  router.get("/api/auth/web", with_state(state, api_auth_web));
  router.post("/api/auth/web", with_state(state, api_auth_web_update));
  router.get("/api/providers", with_state(state, admin_routes::api_providers));
  router.post("/api/providers/{id}/test", with_state(state, admin_routes::api_provider_test));
  router.get("/api/custom-endpoints", with_state(state, admin_routes::api_custom_endpoints));
  router.post("/api/custom-endpoints", with_state(state, admin_routes::api_custom_endpoints_create));
  router.put("/api/custom-endpoints/{id}", with_state(state, admin_routes::api_custom_endpoints_update));
  router.del("/api/custom-endpoints/{id}", with_state(state, admin_routes::api_custom_endpoints_delete));
  router.post("/api/routing-presets/{endpoint}", with_state(state, admin_routes::api_routing_presets_create));
  router.post("/api/routing-presets/{endpoint}/apply", with_state(state, admin_routes::api_routing_presets_apply));
  router.del("/api/routing-presets/{endpoint}/{name}", with_state(state, admin_routes::api_routing_presets_delete));
  router.get("/api/events", with_state(state, admin_routes::api_events));
  router.get("/api/keys", with_state(state, admin_routes::api_keys_list));
  router.post("/api/keys", with_state(state, admin_routes::api_keys_create));
  router.patch("/api/keys/{id}", with_state(state, admin_routes::api_keys_patch));
  router.del("/api/keys/{id}", with_state(state, admin_routes::api_keys_delete));
  router.get("/api/keys/{id}/reveal", with_state(state, admin_routes::api_keys_reveal));
  router.get("/api/logs", with_state(state, admin_routes::api_logs));
  router.post("/api/logs/export", with_state(state, admin_routes::api_logs_export));
  router.post("/api/logs/cleanup", with_state(state, admin_routes::api_logs_cleanup));
  router.post("/api/logs/clear", with_state(state, admin_routes::api_logs_clear));
  router.get("/api/logs/{id}", with_state(state, admin_routes::api_log_detail));
  router.get("/api/db/info", with_state(state, admin_routes::api_db_info));
  router.post("/api/db/compact", with_state(state, admin_routes::api_db_compact));
  router.get("/api/version/check", with_state(state, admin_routes::api_version_check));
  router.get("/api/stats/overview", with_state(state, admin_routes::api_stats_overview));
  router.get("/api/stats/daily", with_state(state, admin_routes::api_stats_daily));
  router.get("/api/stats/model", with_state(state, admin_routes::api_stats_model));
  router.get("/api/stats/api-keys/overview", with_state(state, admin_routes::api_stats_api_keys_overview));
  router.get("/api/stats/api-keys/usage", with_state(state, admin_routes::api_stats_api_keys_usage));
  router.get("/api/profiler/status", with_state(state, profiler_routes::api_profiler_status));
  router.post("/api/profiler/start", with_state(state, profiler_routes::api_profiler_start));
  router.post("/api/profiler/stop", with_state(state, profiler_routes::api_profiler_stop));
  router.get("/api/profiler/sessions", with_state(state, profiler_routes::api_profiler_sessions));
  router.post("/api/profiler/sessions/clear", with_state(state, profiler_routes::api_profiler_clear));
  router.get("/api/profiler/sessions/{id}", with_state(state, profiler_routes::api_profiler_session_detail));
  router.del("/api/profiler/sessions/{id}", with_state(state, profiler_routes::api_profiler_session_delete));
  router.post("/anthropic/api/event_logging/batch", event_logging_batch);
  // One handler under three prefixes. A client whose base URL already ends in /anthropic/v1 and
  // which appends /v1/messages itself asks for /anthropic/v1/v1/messages, the third entry.
  for (const char* path : {"/v1/messages", "/anthropic/v1/messages", "/anthropic/v1/v1/messages"}) {
    router.post(path, with_state(state, road::anthropic_messages));
  }
  // The same three prefixes as for messages, so a base URL that works for one works for the other.
  // Keep the two lists in step.
  for (const char* path : {"/v1/messages/count_tokens", "/anthropic/v1/messages/count_tokens",
                           "/anthropic/v1/v1/messages/count_tokens"}) {
    router.post(path, with_state(state, road::anthropic_count_tokens));
  }
  // This list and the two after it share the prefixes /openai/v1, /openai and /v1, so a client's
  // base URL reaches models, chat completions and responses alike. Models is a GET, the other two
  // are POST.
  for (const char* path : {"/openai/v1/models", "/openai/models", "/v1/models"}) {
    router.get(path, with_state(state, road::openai_models));
  }
  for (const char* path : {"/openai/v1/chat/completions", "/openai/chat/completions", "/v1/chat/completions"}) {
    router.post(path, with_state(state, road::openai_chat_completions));
  }
  for (const char* path : {"/openai/v1/responses", "/openai/responses", "/v1/responses"}) {
    router.post(path, with_state(state, road::openai_responses));
  }
  // With and without the trailing slash are two routes: "/ui" is answered with a redirect, "/ui/"
  // with the index page.
  router.get("/ui", ui_redirect);
  router.get("/ui/", with_state(state, ui_index));
  router.get("/favicon.ico", with_state(state, favicon));
  // This pattern also fits literal paths such as /health, /ui and /favicon.ico, so the table
  // relies on the router preferring the literal route.
  router.get("/{filename}", with_state(state, root_public_file));
  router.get("/ui/{*path}", with_state(state, ui_path));
  router.get("/assets/{*path}", with_state(state, asset_path));

  // Nothing in this function reads the configuration, so paths of custom endpoints are not known
  // while the table is built and have to be resolved for each request.
  router.fallback(with_state(state, custom_dispatch::dynamic_fallback));
  // The middleware receives the request ahead of the handler, with `next` standing for the rest of
  // the chain, so it can answer by itself or pass the request on.
  router.layer([state](http::Request request, http::Next next) {
    return web_middleware::web_auth_middleware(state, std::move(request), next);
  });
  return router;
}
