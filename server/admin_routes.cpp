/*
 * Answers admin requests that read or change the gateway configuration, its custom endpoints and
 * routing presets, and the gateway keys. Configuration reads copy what they need through
 * read_config and build the JSON from that copy. Configuration changes extract their inputs first,
 * then hand change_config two callables: one computes the next configuration from the current one,
 * the other builds the reply once it has been stored. Key handlers do not use that path or its
 * lock; they run a store call on the blocking pool with the database path and map its result to a
 * status.
 */
#include "server/admin_routes.h"

#include "core/admin/config_changes.h"
#include "core/admin/key_requests.h"
#include "server/admin_extract.h"
#include "core/api_keys/store.h"
#include "server/change_lock.h"
#include "server/replies.h"
#include "core/config/codec.h"
#include "http/runtime.h"
#include "core/util/time.h"

namespace admin_routes {
namespace {

// A typed record written in its declaration order.
http::Response ordered_reply(const util::OrderedJson& value) {
  http::Response reply;
  reply.status = 200;
  reply.headers.set(http::Field::content_type, "application/json");
  // The ordered value is dumped directly instead of being converted to the util::Json that
  // Response::json is given elsewhere, so member order survives into the body.
  reply.body = util::dump_json(value);
  return reply;
}

// replace_config on the blocking pool (it validates, writes the file and renames it).
awaitable<util::Result<void>> store(AppState state, config::GatewayConfig next) {
  // The closure owns both the state and the new configuration, so the pool thread refers to
  // nothing in the coroutine frame. It has to be mutable: otherwise the captured configuration
  // would be const and could not be moved into replace_config.
  auto replace = [state = std::move(state), next = std::move(next)]() mutable {
    return replace_config(state, std::move(next));
  };
  co_return co_await http::run_blocking(std::move(replace));
}

util::Json endpoint_list(const std::vector<config::CustomEndpointConfig>& endpoints) {
  util::Json list = util::Json::array();
  for (const auto& endpoint : endpoints) list.push_back(config::to_json_value(endpoint));
  return list;
}

util::Json preset_list(const std::vector<config::RoutingPreset>& presets) {
  util::Json list = util::Json::array();
  for (const auto& preset : presets) list.push_back(config::to_json_value(preset));
  return list;
}

// Runs a change computed from the snapshot: a refusal is answered as it is, a failed
// replacement with 400 and its own message, a stored change with `reply(change)`.
template <class T, class Change, class Reply>
awaitable<http::Response> change_config(AppState state, Change change, Reply reply) {
  // Taken before the snapshot is read and kept until this coroutine finishes, so reading,
  // computing and storing form one step. If two changes could start from the same snapshot, the
  // later store would silently drop the earlier one. Code that writes the configuration elsewhere
  // has to take the same lock.
  auto held = co_await state.config_changes->acquire();
  admin::Outcome<T> outcome = change(config_snapshot(state));
  // A refusal leaves before store is reached, so the configuration in use and its file stay
  // untouched.
  if (!outcome) co_return replies::refused(outcome.error());
  T& changed = *outcome;
  config::GatewayConfig next;
  // T is either the whole next configuration or a record carrying it in `config` beside the data
  // for the reply. Both branches copy rather than move, because `reply` reads `changed` after the
  // store; moving would hand it an emptied configuration.
  if constexpr (std::is_same_v<T, config::GatewayConfig>) {
    next = changed;
  } else {
    next = changed.config;
  }
  auto stored = co_await store(state, std::move(next));
  if (!stored) co_return replies::error(400, stored.error().message);
  co_return reply(changed);
}

http::Response success_reply() { return http::Response::json(200, util::Json{{"success", true}}); }

// A key change or deletion: {"success":true}, or its failure with the status its message names.
http::Response key_change_reply(const util::Result<void>& outcome) {
  if (!outcome) {
    // The status is derived from the message text, so rewording a message in the key store can
    // change the HTTP status a client receives.
    return replies::error(admin::key_change_failure_status(outcome.error().message), outcome.error().message);
  }
  return success_reply();
}

std::optional<std::string> client_address(const http::Request& request) {
  return header_value(request, "x-forwarded-for");
}

}  // namespace

// ---- configuration ----

namespace {

// The web-safe copy, made in one copy under the read lock rather than a snapshot and a copy of it.
config::GatewayConfig web_safe_config(const AppState& state) {
  return read_config(state, [](const config::GatewayConfig& c) { return c.sanitize_for_web(); });
}

}  // namespace

awaitable<http::Response> api_config(AppState state, http::Request) {
  co_return ordered_reply(config::to_ordered_json(web_safe_config(state)));
}

awaitable<http::Response> api_config_info(AppState state, http::Request) {
  util::OrderedJson info = util::OrderedJson::object();
  // Only the web-safe copy is put in the reply; the path beside it is the configured file location
  // as text.
  info["config"] = config::to_ordered_json(web_safe_config(state));
  info["path"] = state.paths->config_path.string();
  co_return ordered_reply(info);
}

awaitable<http::Response> api_providers(AppState state, http::Request) {
  auto providers = read_config(state, [](const config::GatewayConfig& c) { return c.providers; });
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& provider : providers) list.push_back(config::to_ordered_json(provider));
  co_return ordered_reply(list);
}

awaitable<http::Response> api_config_update(AppState state, http::Request request) {
  // The body is extracted before change_config takes the lock, so a slow or malformed request does
  // not hold up other changes.
  auto body = co_await admin_extract::ordered_json(request);
  if (!body) co_return body.rejection();
  // Capturing `body` by reference is sound because this handler stays suspended on the co_await
  // below, and its frame keeps `body` alive until change_config has finished. The lambda must not
  // be stored or run beyond that point.
  auto change = [&body](const config::GatewayConfig& stored) { return admin::config_for_update(stored, *body); };
  auto reply = [](const config::GatewayConfig&) { return success_reply(); };
  co_return co_await change_config<config::GatewayConfig>(std::move(state), std::move(change), std::move(reply));
}

// ---- custom endpoints ----

awaitable<http::Response> api_custom_endpoints(AppState state, http::Request) {
  // Only the endpoint list is copied out, and the JSON is built afterwards from the copy, not
  // inside the read_config callback.
  auto endpoints = read_config(state, [](const config::GatewayConfig& c) { return c.custom_endpoints; });
  co_return http::Response::json(200, util::Json{{"endpoints", endpoint_list(endpoints)}});
}

namespace {

http::Response endpoint_reply(const admin::EndpointChange& change) {
  return http::Response::json(200, util::Json{{"endpoint", config::to_json_value(change.endpoint)}, {"success", true}});
}

}  // namespace

awaitable<http::Response> api_custom_endpoints_create(AppState state, http::Request request) {
  auto body = co_await admin_extract::json_record<admin::CustomEndpointBody>(request, admin::read_custom_endpoint_body);
  if (!body) co_return body.rejection();
  auto change = [&body](const config::GatewayConfig& snapshot) { return admin::create_custom_endpoint(snapshot, *body); };
  co_return co_await change_config<admin::EndpointChange>(std::move(state), std::move(change), endpoint_reply);
}

awaitable<http::Response> api_custom_endpoints_update(AppState state, http::Request request) {
  // The path id is checked before the body, so a request wrong in both is answered with the
  // rejection for the id.
  auto id = admin_extract::path_text(request, "id");
  if (!id) co_return id.rejection();
  auto body = co_await admin_extract::json_record<admin::CustomEndpointBody>(request, admin::read_custom_endpoint_body);
  if (!body) co_return body.rejection();
  auto change = [&id, &body](const config::GatewayConfig& snapshot) {
    return admin::update_custom_endpoint(snapshot, *id, *body);
  };
  co_return co_await change_config<admin::EndpointChange>(std::move(state), std::move(change), endpoint_reply);
}

awaitable<http::Response> api_custom_endpoints_delete(AppState state, http::Request request) {
  auto id = admin_extract::path_text(request, "id");
  if (!id) co_return id.rejection();
  auto change = [&id](const config::GatewayConfig& snapshot) { return admin::delete_custom_endpoint(snapshot, *id); };
  // The deletion yields a plain configuration with no record around it, so the reply has nothing
  // to report except success.
  auto reply = [](const config::GatewayConfig&) { return success_reply(); };
  co_return co_await change_config<config::GatewayConfig>(std::move(state), std::move(change), std::move(reply));
}

// ---- routing presets ----

namespace {

http::Response presets_reply(const admin::PresetChange& change) {
  return http::Response::json(200, util::Json{{"presets", preset_list(change.presets)}, {"success", true}});
}

}  // namespace

awaitable<http::Response> api_routing_presets_create(AppState state, http::Request request) {
  auto endpoint = admin_extract::path_text(request, "endpoint");
  if (!endpoint) co_return endpoint.rejection();
  // Two levels are in play: `!name` tests whether the body could be read, while `*name` is itself
  // optional. A readable body without a name therefore passes this check, and the preset function
  // receives an empty optional to decide on.
  auto name = co_await admin_extract::json_record<std::optional<std::string>>(request, admin::read_preset_name_body);
  if (!name) co_return name.rejection();
  auto change = [&endpoint, &name](const config::GatewayConfig& snapshot) {
    // The clock is read when the change runs, with the lock already held, so time spent waiting
    // for an earlier change is not counted into the preset's timestamp.
    return admin::create_routing_preset(snapshot, *endpoint, *name, util::now_ms());
  };
  co_return co_await change_config<admin::PresetChange>(std::move(state), std::move(change), presets_reply);
}

awaitable<http::Response> api_routing_presets_apply(AppState state, http::Request request) {
  auto endpoint = admin_extract::path_text(request, "endpoint");
  if (!endpoint) co_return endpoint.rejection();
  auto name = co_await admin_extract::json_record<std::optional<std::string>>(request, admin::read_preset_name_body);
  if (!name) co_return name.rejection();
  auto change = [&endpoint, &name](const config::GatewayConfig& snapshot) {
    return admin::apply_routing_preset(snapshot, *endpoint, *name);
  };
  // Sanitizing happens only here, on the way out. The configuration that change_config stored is
  // the full one, and `applied` is that same value, so it must not be sent as it is.
  auto reply = [](const config::GatewayConfig& applied) {
    return http::Response::json(200,
                                util::Json{{"config", config::to_json_value(applied.sanitize_for_web())}, {"success", true}});
  };
  co_return co_await change_config<config::GatewayConfig>(std::move(state), std::move(change), std::move(reply));
}

awaitable<http::Response> api_routing_presets_delete(AppState state, http::Request request) {
  auto endpoint = admin_extract::path_text(request, "endpoint");
  if (!endpoint) co_return endpoint.rejection();
  auto name = admin_extract::path_text(request, "name");
  if (!name) co_return name.rejection();
  auto change = [&endpoint, &name](const config::GatewayConfig& snapshot) {
    return admin::delete_routing_preset(snapshot, *endpoint, *name);
  };
  co_return co_await change_config<admin::PresetChange>(std::move(state), std::move(change), presets_reply);
}

// ---- gateway keys ----

awaitable<http::Response> api_keys_list(AppState state, http::Request) {
  auto list = [db = state.paths->db_path] { return api_keys::list_api_keys(db); };
  auto keys = co_await http::run_blocking(std::move(list));
  if (!keys) co_return replies::error(500, keys.error().message);
  // Starting from an explicit array keeps the reply an array when there are no keys.
  util::Json items = util::Json::array();
  for (const auto& key : *keys) items.push_back(util::Json(key));
  co_return http::Response::json(200, items);
}

awaitable<http::Response> api_keys_create(AppState state, http::Request request) {
  auto body = co_await admin_extract::json_record<admin::CreateApiKeyBody>(request, admin::read_create_api_key_body);
  if (!body) co_return body.rejection();
  // This tests presence only, and it is what makes the `*input.name` dereference in the closure
  // below valid. An empty string gets past it and is left to create_api_key.
  if (!body->name) co_return replies::error(400, "Name is required");
  auto endpoints = api_keys::normalize_allowed_endpoints(body->allowed_endpoints);
  if (!endpoints) co_return replies::error(400, endpoints.error().message);
  // An absent limit skips the check and is passed on as absent; 0 is accepted, and -1 is refused
  // with 400.
  if (body->max_concurrency && *body->max_concurrency < 0) {
    co_return replies::error(400, "maxConcurrency must be a non-negative integer");
  }
  // `body` is moved from here, so the checks that read it have to come earlier. The closure takes
  // the endpoints in their normalized form, not the list still held in `input`.
  auto create = [paths = state.paths, input = std::move(*body), endpoints = std::move(*endpoints),
                 address = client_address(request)] {
    return api_keys::create_api_key(paths->db_path, paths->home_dir, *input.name, input.description, endpoints,
                                    input.max_concurrency, address);
  };
  auto created = co_await http::run_blocking(std::move(create));
  // Whatever made the creation fail, the answer is 400 with the store's message, whereas a failed
  // listing is 500.
  if (!created) co_return replies::error(400, created.error().message);
  co_return http::Response::json(200, util::Json(*created));
}

awaitable<http::Response> api_keys_patch(AppState state, http::Request request) {
  auto id = admin_extract::path_i64(request, "id");
  if (!id) co_return id.rejection();
  auto body = co_await http::json_body(request);
  if (!body) co_return body.rejection();
  // Parsing finishes before the blocking pool is involved, so a malformed patch is answered with
  // 400 without touching the database.
  auto parsed = admin::parse_key_patch(*body);
  if (!parsed) co_return replies::error(400, std::move(parsed).error());
  auto update = [db = state.paths->db_path, id = *id, patch = std::move(*parsed),
                 address = client_address(request)] {
    return api_keys::update_api_key_settings(db, id, patch.enabled, patch.allowed_endpoints, patch.max_concurrency,
                                             address);
  };
  auto updated = co_await http::run_blocking(std::move(update));
  co_return key_change_reply(updated);
}

awaitable<http::Response> api_keys_delete(AppState state, http::Request request) {
  auto id = admin_extract::path_i64(request, "id");
  if (!id) co_return id.rejection();
  // The address is read from the request while the closure is being built, so the pool thread
  // works on its own copy and never on the request.
  auto remove = [db = state.paths->db_path, id = *id, address = client_address(request)] {
    return api_keys::delete_api_key(db, id, address);
  };
  auto removed = co_await http::run_blocking(std::move(remove));
  co_return key_change_reply(removed);
}

awaitable<http::Response> api_keys_reveal(AppState state, http::Request request) {
  auto id = admin_extract::path_i64(request, "id");
  if (!id) co_return id.rejection();
  auto reveal = [paths = state.paths, id = *id] { return api_keys::reveal_api_key(paths->db_path, paths->home_dir, id); };
  auto revealed = co_await http::run_blocking(std::move(reveal));
  if (!revealed) co_return replies::error(500, revealed.error().message);
  // The result is nested: an outer failure means the lookup itself went wrong and gives 500, while
  // success holding an empty optional gives 404. Only after both checks is the double dereference
  // below valid.
  if (!*revealed) co_return replies::error(404, "API key not found or cannot be revealed");
  co_return http::Response::json(200, util::Json{{"key", **revealed}});
}

}  // namespace admin_routes
