// Web login routes (log in, log out, session status) and the login settings route of the
// admin API. Sessions and password records come from the core auth module.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "server/app_state.h"
#include "http/message.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace auth_routes {

using boost::asio::awaitable;

// The POST body of /api/auth/web: an object with `enabled` (required), `username` and
// `password`, or the same three values as an array.
struct UpdateWebAuthBody {
  bool enabled = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
util::Result<UpdateWebAuthBody> update_web_auth_body_from_json(const util::Json& value);

http::Response auth_session(AppState state, const http::Request& request);
awaitable<http::Response> auth_login(AppState state, const http::Request& request, util::Json body);
http::Response auth_logout(AppState state, const http::Request& request);
http::Response api_auth_web(AppState state);
awaitable<http::Response> api_auth_web_update(AppState state, UpdateWebAuthBody body);

}  // namespace auth_routes
