/*
 * Serves web login, logout and session status, and reads or changes the login settings. A login
 * checks its credentials against a configuration snapshot, records the outcome, and only then
 * issues a session whose token travels in a cookie. A settings change holds the configuration lock
 * from snapshot to replacement, and revokes the sessions only once the new settings are stored.
 * Password hashing runs on the compute pool, event and configuration writes on the blocking pool,
 * so neither stalls the thread that runs the coroutine.
 */
#include "server/auth_routes.h"

#include "core/auth/password.h"
#include "core/auth/session.h"
#include "server/change_lock.h"
#include "server/replies.h"
#include "core/events/gateway_events.h"
#include "http/runtime.h"
#include "core/util/text.h"

namespace auth_routes {
namespace {

// A configuration without a web_auth section counts as login switched off.
bool login_on(const config::GatewayConfig& config) { return config.web_auth && config.web_auth->enabled; }

// A reply whose headers come in a fixed order: Set-Cookie, Cache-Control, Content-Type.
http::Response cookie_reply(const std::string& cookie) {
  http::Response reply;
  reply.status = 200;
  reply.headers.insert(http::Field::set_cookie, cookie);
  // The reply carries a session cookie, so no cache may keep it.
  reply.headers.insert(http::Field::cache_control, "no-store");
  reply.headers.insert(http::Field::content_type, "application/json");
  reply.body = util::Json{{"success", true}}.dump();
  return reply;
}

// A body that is not an object, a missing member and a member of another type all give nullopt, so
// auth_login answers 400 for each instead of throwing.
std::optional<std::string> string_member(const util::Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reports only whether a password is stored, never its hash or salt. Both parts must be present to
// count, the same condition api_auth_web_update uses before it reuses a stored password.
util::Json settings_json(const config::WebAuthConfig& auth) {
  return util::Json{{"enabled", auth.enabled},
                    {"hasPassword", auth.password_hash.has_value() && auth.password_salt.has_value()},
                    {"username", auth.username.value_or("")}};
}

void record_login_event(const AppState& state, std::optional<std::string> forwarded_for,
                        std::optional<std::string> user_agent, bool success, const std::string& username) {
  events::record_best_effort(state.paths->db_path,
                             events::web_login(success, username, std::move(forwarded_for), std::move(user_agent)));
}

// Null means the same as leaving the value out. Any other non-string throws, and
// update_web_auth_body_from_json turns the exception into an error result.
std::optional<std::string> optional_text(const util::Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::invalid_argument(std::string("invalid type for `") + name + "`, expected a string");
  return value.get<std::string>();
}

// Unicode scalar values in valid UTF-8 text: every byte that does not continue a sequence.
size_t code_points(std::string_view text) {
  size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so masking them with 0xC0 gives 0x80. For example,
  // "é" is C3 A9: C3 counts, A9 does not, and the result is 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

util::Result<UpdateWebAuthBody> update_web_auth_body_from_json(const util::Json& value) {
  UpdateWebAuthBody body;
  try {
    if (value.is_array()) {
      // The array form is positional and needs all three values, with null for an absent text:
      // [true, "ann", null] is accepted, while [true, "ann"] fails with length 2.
      if (value.size() != 3) return util::Error(fmt::format("invalid length {}, expected struct UpdateWebAuthBody with 3 elements", value.size()));
      if (!value[0].is_boolean()) return util::Error("invalid type for `enabled`, expected a boolean");
      body.enabled = value[0].get<bool>();
      body.username = optional_text(value[1], "username");
      body.password = optional_text(value[2], "password");
      return body;
    }
    if (!value.is_object()) return util::Error("invalid type, expected struct UpdateWebAuthBody");
    auto enabled = value.find("enabled");
    if (enabled == value.end()) return util::Error("missing field `enabled`");
    if (!enabled->is_boolean()) return util::Error("invalid type for `enabled`, expected a boolean");
    body.enabled = enabled->get<bool>();
    if (auto it = value.find("username"); it != value.end()) body.username = optional_text(*it, "username");
    if (auto it = value.find("password"); it != value.end()) body.password = optional_text(*it, "password");
  } catch (const std::exception& e) {
    return util::Error(e.what());
  }
  return body;
}

http::Response auth_session(AppState state, const http::Request& request) {
  config::GatewayConfig config = config_snapshot(state);
  // With login off, every caller counts as authenticated and the cookie is not looked at.
  if (!login_on(config)) return http::Response::json(200, util::Json{{"authEnabled", false}, {"authenticated", true}});
  auto session = state.sessions->read_session(header_value(request, "cookie"));
  if (!session) return http::Response::json(200, util::Json{{"authEnabled", true}, {"authenticated", false}});
  return http::Response::json(
      200, util::Json{{"authEnabled", true}, {"authenticated", true}, {"username", session->username}});
}

// The request is held by reference and read again after the first co_await, for its headers and
// for secure(), so the caller must keep it alive until this coroutine finishes. The body is owned
// by the coroutine's frame.
awaitable<http::Response> auth_login(AppState state, const http::Request& request, util::Json body) {
  config::GatewayConfig config = config_snapshot(state);
  if (!login_on(config)) co_return http::Response::json(200, util::Json{{"authEnabled", false}, {"success", true}});
  std::optional<std::string> username = string_member(body, "username");
  // Only the username is trimmed; spaces in a password are significant. An empty password is not
  // refused here but goes on to the credential check.
  if (username) username = std::string(util::trim(*username));
  std::optional<std::string> password = string_member(body, "password");
  if (!username || username->empty() || !password) co_return replies::error(400, "Missing username or password");

  // The check runs on the compute pool (scrypt takes tens of milliseconds; at most two at once,
  // so a flood of logins queues there and never holds up proxied requests) and costs the same
  // whether or not the name is right. Callables are named before co_await: g++ 12 destroys a
  // temporary in a co_await expression twice.
  auto check = [web_auth = *config.web_auth, name = *username, password = *password] {
    return auth::check_credentials(web_auth, name, password);
  };
  bool success = co_await http::run_compute(std::move(check));

  // Runs for failed logins as well as successful ones, before either reply is sent. The closure
  // owns copies of the header texts and the state, so it needs nothing from the request while on
  // the other thread.
  auto record = [state, forwarded_for = header_value(request, "x-forwarded-for"),
                 user_agent = header_value(request, "user-agent"), success, username = *username]() mutable {
    record_login_event(state, std::move(forwarded_for), std::move(user_agent), success, username);
  };
  co_await http::run_blocking(std::move(record));
  if (!success) co_return replies::error(401, "Invalid credentials");
  auth::SessionRecord session = state.sessions->issue_session(*username);
  co_return cookie_reply(auth::build_session_cookie(session.token, request.secure()));
}

http::Response auth_logout(AppState state, const http::Request& request) {
  auto token = auth::get_session_token(header_value(request, "cookie"));
  // A request without a session token still gets the clearing cookie and a success reply, so
  // logging out twice does no harm.
  if (token) state.sessions->revoke_session(std::string_view(*token));
  return cookie_reply(auth::clear_session_cookie(request.secure()));
}

http::Response api_auth_web(AppState state) {
  config::GatewayConfig config = config_snapshot(state);
  return http::Response::json(200, settings_json(config.web_auth.value_or(config::WebAuthConfig{})));
}

awaitable<http::Response> api_auth_web_update(AppState state, UpdateWebAuthBody body) {
  // Held until the new settings are stored, like every other configuration change.
  auto held = co_await state.config_changes->acquire();
  config::GatewayConfig config = config_snapshot(state);
  config::WebAuthConfig current = config.web_auth.value_or(config::WebAuthConfig{});
  std::optional<std::string> username;
  // A blank username is treated as absent, and so is an empty password below. Passwords are
  // otherwise taken untrimmed.
  if (body.username) {
    std::string trimmed(util::trim(*body.username));
    if (!trimmed.empty()) username = std::move(trimmed);
  }
  std::optional<std::string> password;
  if (body.password && !body.password->empty()) password = body.password;

  if (body.enabled && !username) co_return replies::error(400, "Username is required when enabling authentication");
  // Counts characters, not bytes: "ééé" is six bytes but three characters, and is refused. The
  // check applies even when login is being switched off.
  if (password && code_points(*password) < 6) co_return replies::error(400, "Password must be at least 6 characters");
  bool username_changed = username != current.username;
  // A stored password is reused only when it is complete and the username stays the same. With
  // "ann" stored, enabling as "ann" without a password passes, while enabling as "bob" without one
  // is refused.
  if (body.enabled && !password && (!current.password_hash || !current.password_salt || username_changed)) {
    co_return replies::error(400, "Password must be provided when enabling authentication");
  }

  config::WebAuthConfig next;
  next.enabled = body.enabled;
  next.username = username ? username : current.username;
  if (password) {
    auto create = [pw = *password] { return auth::create_password_record(pw); };
    // The change lock stays held while the hash is computed, so other configuration changes wait
    // for it, though without occupying a thread.
    auto record = co_await http::run_compute(std::move(create));
    if (!record) co_return replies::error(500, record.error().message);
    next.password_hash = std::move(record->hash);
    next.password_salt = std::move(record->salt);
  } else {
    // Keeps the stored password even when login is switched off, so it can later be enabled again
    // under the same username without sending one.
    next.password_hash = current.password_hash;
    next.password_salt = current.password_salt;
  }
  config.web_auth = next;
  // The whole configuration moves into the closure, while next stays behind for the session
  // decision and the reply. The closure is mutable because it moves the configuration on into
  // replace_config.
  auto replace = [state, config = std::move(config)]() mutable { return replace_config(state, std::move(config)); };
  auto replaced = co_await http::run_blocking(std::move(replace));
  if (!replaced) co_return replies::error(400, replaced.error().message);
  // Reached only after a successful replacement, so a refused change logs nobody out. Saving the
  // same username, enabled and without a new password, keeps the existing sessions; disabling
  // login, renaming the user or setting a password ends them.
  if (!next.enabled || username_changed || password) state.sessions->revoke_all();
  co_return http::Response::json(200, util::Json{{"auth", settings_json(next)}, {"success", true}});
}

}  // namespace auth_routes
