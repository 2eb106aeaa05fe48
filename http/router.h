// The route table: path patterns with one handler per method, a fallback for paths
// no route matches, and one middleware layer around all of it.
//
//   http::Router r;
//   r.get("/health", health);                 // literal
//   r.get("/api/keys/{id}", key_detail);      // one segment, percent-decoded
//   r.get("/ui/{*path}", ui_file);            // the rest of the path (non-empty)
//   r.fallback(not_found);
//   r.layer(auth_middleware);
//
// Dispatch: the raw request path (never normalised, so "/ui/../api/x" is matched
// as written and never reaches "/api/x") is matched segment by segment; a literal
// segment beats a parameter, which beats a tail. On the matched route, the method
// picks the handler; a GET route also answers HEAD (the connection drops the body);
// any other method gets 405 with an empty body and an `Allow` header naming the
// route's methods. No match goes to the fallback. The middleware sees every
// request, including those that end in 404 or 405.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

using Handler = std::function<asio::awaitable<Response>(Request)>;

// Passes a request on to the rest of the chain (the routes and the fallback).
class Next {
 public:
  asio::awaitable<Response> operator()(Request req) const;
  // Whether a route of the chain serves `path` (see Router::serves).
  bool serves(std::string_view path) const;

 private:
  friend class Router;
  explicit Next(const class Router* router) : router_(router) {}
  const class Router* router_;
};

using Middleware = std::function<asio::awaitable<Response>(Request, Next)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds `handler` for `method` on `pattern`; a pattern added before gains the
  // method (its Allow list keeps the order methods were added in).
  Router& route(Method method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route(Method::get, pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route(Method::post, pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route(Method::put, pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route(Method::patch, pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route(Method::delete_, pattern, std::move(h)); }
  // Answers requests whose path matches no route (default: empty 404).
  Router& fallback(Handler handler);
  // The one middleware around every route and the fallback (a second call replaces it).
  Router& layer(Middleware middleware);

  // Whether some route serves the raw path `path` for at least one method, that is whether a
  // request for it reaches a route (or its 405) rather than the fallback. Allocates nothing.
  bool serves(std::string_view path) const;

  // Runs the middleware (if any) and then the dispatch above.
  asio::awaitable<Response> handle(Request req) const;

 private:
  friend class Next;
  asio::awaitable<Response> dispatch(Request req) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using RouterPtr = std::shared_ptr<const Router>;

// Percent-decodes `text` (no "+" rule); false when an escape is malformed or the
// result is not valid UTF-8 (`out` then holds what was decoded so far).
bool percent_decode(std::string_view text, std::string& out);

}  // namespace http
