// Segment trie of the route patterns, matched with backtracking so that a literal
// segment is tried before a parameter and a parameter before a tail.
#include "http/router.h"

#include <boost/container/small_vector.hpp>
#include <map>
#include <optional>

#include "core/util/text.h"

namespace http {

namespace {

struct MethodHandler {
  Method method;
  Handler handler;
};

struct Route {
  std::vector<std::string> param_names;  // in pattern order; the tail last
  std::vector<MethodHandler> methods;    // in the order they were added
  std::string allow;                     // "GET,HEAD,PUT"
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // {name}
  Route* tail = nullptr;        // {*name}: the rest of the path, at least one byte
  Route* route = nullptr;       // a pattern ends here
};

// A path's segments and a match's parameter texts, held inline for the paths the gateway
// serves, so that routing a request allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 8>;
using Values = boost::container::small_vector<std::string_view, 4>;

Segments split_segments(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}. The leading "/" is dropped.
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string allow_text(const std::vector<MethodHandler>& methods) {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view m) {
    for (auto n : names) {
      if (n == m) return;
    }
    names.push_back(m);
  };
  for (const auto& mh : methods) {
    add(boost::beast::http::to_string(mh.method));
    if (mh.method == Method::get) add("HEAD");
  }
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A malformed escape stays as written.
    out.push_back(c);
  }
  return util::is_valid_utf8(out);
}

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;
  Handler fallback;
  Middleware middleware;

  // Finds the route for the segments from `index` on; fills `values` (raw texts)
  // in pattern order.
  const Route* match(const Node& node, const Segments& segs, std::size_t index, std::string_view path_rest_base,
                     Values& values) const {
    if (index == segs.size()) return node.route;
    std::string_view seg = segs[index];
    if (auto it = node.literals.find(seg); it != node.literals.end()) {
      if (auto* r = match(*it->second, segs, index + 1, path_rest_base, values)) return r;
    }
    if (node.param && !seg.empty()) {
      values.push_back(seg);
      if (auto* r = match(*node.param, segs, index + 1, path_rest_base, values)) return r;
      values.pop_back();
    }
    if (node.tail) {
      // The tail is everything from this segment to the end of the path.
      const char* start = seg.data();
      std::string_view rest(start, static_cast<std::size_t>(path_rest_base.data() +
                                                            path_rest_base.size() - start));
      if (!rest.empty()) {
        values.push_back(rest);
        return node.tail;
      }
    }
    return nullptr;
  }

  // The route for `path` and, when it names parameters, their decoded texts; apart from the
  // dispatching coroutine so that the segments it splits live on the stack, not in its frame.
  const Route* find(std::string_view path, std::vector<Request::Param>& params) const {
    auto segs = split_segments(path);
    Values values;
    const Route* route = match(root, segs, 0, path, values);
    if (route == nullptr || values.empty()) return route;
    params.reserve(values.size());
    for (std::size_t i = 0; i < values.size() && i < route->param_names.size(); ++i) {
      Request::Param p;
      p.name = route->param_names[i];
      p.valid = percent_decode(values[i], p.value);
      if (!p.valid) p.value.assign(values[i]);
      params.push_back(std::move(p));
    }
    return route;
  }

  // The same walk as `match` without splitting or recording: `rest` is the path from the
  // current segment on, none once every segment was consumed.
  bool serves(const Node& node, std::optional<std::string_view> rest) const {
    if (!rest) return node.route != nullptr;
    auto slash = rest->find('/');
    std::string_view seg = rest->substr(0, slash);
    std::optional<std::string_view> next;
    if (slash != std::string_view::npos) next = rest->substr(slash + 1);
    if (auto it = node.literals.find(seg); it != node.literals.end()) {
      if (serves(*it->second, next)) return true;
    }
    if (node.param && !seg.empty() && serves(*node.param, next)) return true;
    return node.tail && !rest->empty();
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler) {
  Node* node = &impl_->root;
  std::vector<std::string> names;
  Route** slot = nullptr;
  auto segs = split_segments(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' && seg[1] == '*') {
      names.emplace_back(seg.substr(2, seg.size() - 3));
      slot = &node->tail;
      break;  // a tail ends the pattern
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) {
        it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (!slot) slot = &node->route;
  if (!*slot) {
    impl_->routes.push_back(std::make_unique<Route>());
    *slot = impl_->routes.back().get();
    (*slot)->param_names = std::move(names);
  }
  Route* r = *slot;
  bool replaced = false;
  for (auto& mh : r->methods) {
    if (mh.method == method) {
      mh.handler = std::move(handler);
      replaced = true;
    }
  }
  if (!replaced) r->methods.push_back({method, std::move(handler)});
  r->allow = allow_text(r->methods);
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  impl_->middleware = std::move(middleware);
  return *this;
}

asio::awaitable<Response> Next::operator()(Request req) const {
  return router_->dispatch(std::move(req));
}

bool Next::serves(std::string_view path) const { return router_->serves(path); }

bool Router::serves(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return impl_->serves(impl_->root, path);
}

asio::awaitable<Response> Router::handle(Request req) const {
  if (impl_->middleware) return impl_->middleware(std::move(req), Next(this));
  return dispatch(std::move(req));
}

asio::awaitable<Response> Router::dispatch(Request req) const {
  std::vector<Request::Param> params;
  const Route* route = impl_->find(req.path(), params);
  if (!route) {
    if (impl_->fallback) co_return co_await impl_->fallback(std::move(req));
    co_return Response::empty(404);
  }

  const Handler* chosen = nullptr;
  const Handler* get_handler = nullptr;
  for (const auto& mh : route->methods) {
    if (mh.method == req.method() && req.method() != Method::unknown) chosen = &mh.handler;
    if (mh.method == Method::get) get_handler = &mh.handler;
  }
  if (!chosen && req.method() == Method::head) chosen = get_handler;
  if (!chosen) {
    Response r = Response::empty(405);
    r.headers.set(Field::allow, route->allow);
    co_return r;
  }

  if (!params.empty()) req.set_params(std::move(params));
  co_return co_await (*chosen)(std::move(req));
}

}  // namespace http
