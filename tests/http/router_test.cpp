// Dispatch over the real server: precedence, HEAD, 405 with Allow, fallback,
// middleware coverage, raw paths and decoded parameters.
#include <gtest/gtest.h>

#include "http/router.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using testkit::fetch;

// Answers "<name>" followed by " <param>=<value>" for each route parameter.
http::Handler named(std::string name) {
  // Captures a copy of the name because named() has returned long before a request runs the
  // handler.
  return [name](Request req) -> asio::awaitable<Response> {
    std::string text = name;
    // The values arrive decoded: /a/q%20r/c gives "axc x=q r".
    for (const auto& p : req.params()) text += " " + std::string(p.name) + "=" + p.value;
    co_return Response::text(200, text);
  };
}

// Builds the routes for both the fixture's server and the local router in
// ServesAgreesWithDispatch, so the two can be compared path by path. Several patterns overlap on
// purpose, and the Allow values expected below list methods in the order they are registered here,
// PATCH before DELETE for one key.
http::Router build_router() {
  http::Router r;
  r.get("/", named("root"));
  r.get("/health", named("health"));
  // Overlaps every literal route of one segment: /robots.txt lands here, while /health must still
  // reach its own handler.
  r.get("/{filename}", named("file"));
  r.get("/ui/{*path}", named("ui"));
  r.get("/api/keys/{id}/reveal", named("reveal"));
  r.route(http::Method::patch, "/api/keys/{id}", named("patch"));
  r.del("/api/keys/{id}", named("delete"));
  r.get("/a/{x}/c", named("axc"));
  r.get("/a/b/d", named("abd"));
  r.get("/api/config", named("config-get"));
  r.put("/api/config", named("config-put"));
  r.post("/v1/messages", named("messages"));
  r.get("/peer", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.peer().address().to_string());
  });
  r.fallback([](Request req) -> asio::awaitable<Response> {
    // ServesAgreesWithDispatch recognises the fallback by this "not found" prefix, so no route's
    // reply may begin with it.
    co_return Response::text(404, "not found " + std::string(req.path()));
  });
  // Records every request the middleware saw in a header of the reply.
  r.layer([](Request req, http::Next next) -> asio::awaitable<Response> {
    // Copied into a string before the request is moved into next(), after which req can no longer
    // be relied on for its method or path.
    std::string seen = std::string(req.method_text()) + " " + std::string(req.path());
    Response res = co_await next(std::move(req));
    res.headers.set("x-middleware", seen);
    co_return res;
  });
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own server and router.
  testkit::TestServer server{build_router()};
};

TEST_F(RouterTest, PrecedenceLiteralThenParamThenTail) {
  struct Case {
    const char* path;
    long status;
    const char* body;
  };
  // The body names the chosen route and its parameters, so a wrong route that also answers 200
  // still fails.
  const Case cases[] = {
      {"/", 200, "root"},
      {"/health", 200, "health"},
      {"/robots.txt", 200, "file filename=robots.txt"},
      {"/health/", 404, "not found /health/"},
      {"/ui/settings/keys", 200, "ui path=settings/keys"},
      {"/ui/", 404, "not found /ui/"},  // a tail never matches an empty rest
      {"/api/keys/7/reveal", 200, "reveal id=7"},
      {"/a/b/c", 200, "axc x=b"},  // literal "b" leads nowhere for "c", so {x} is tried next
      {"/a/b/d", 200, "abd"},
      {"/a/q%20r/c", 200, "axc x=q r"},
      {"/ui/a%2Fb", 200, "ui path=a/b"},
      {"/nope/deeper", 404, "not found /nope/deeper"},
  };
  for (const auto& c : cases) {
    auto res = fetch({.url = server.url(c.path)});
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST_F(RouterTest, HeadAnswersWithoutBody) {
  auto res = fetch({.url = server.url("/health"), .method = "HEAD"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Six is the length of "health", the body a GET would get; the route is registered with get()
  // alone.
  EXPECT_EQ(res.header("content-length"), "6");
  EXPECT_EQ(res.header("x-middleware"), "HEAD /health");
}

TEST_F(RouterTest, WrongMethodGets405WithAllow) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // HEAD is listed wherever GET is registered, and a method the router has no route for, even an
  // unknown one like BREW, gets 405 rather than the fallback's 404.
  const Case cases[] = {
      {"GET", "/v1/messages", "POST"},
      {"POST", "/api/config", "GET,HEAD,PUT"},
      {"OPTIONS", "/api/config", "GET,HEAD,PUT"},
      {"GET", "/api/keys/3", "PATCH,DELETE"},
      {"BREW", "/health", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    auto res = fetch({.url = server.url(c.path), .method = c.method});
    EXPECT_EQ(res.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(res.header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(res.body, "") << c.method << " " << c.path;
    // The middleware runs for refused methods too.
    EXPECT_EQ(res.header("x-middleware"), std::string(c.method) + " " + c.path);
  }
}

TEST_F(RouterTest, MiddlewareSeesFallbackReplies) {
  auto res = fetch({.url = server.url("/missing/page"), .method = "DELETE"});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header("x-middleware"), "DELETE /missing/page");
}

TEST_F(RouterTest, RawPathIsNeverNormalised) {
  // Sent byte for byte: a client library would collapse the dot segments.
  testkit::RawConnection conn(server.port());
  // Connection: close makes the server end the connection after its reply, which is what
  // read_until_close waits for.
  ASSERT_TRUE(conn.send("GET /ui/../api/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string reply = conn.read_until_close(std::chrono::seconds(10));
  EXPECT_NE(reply.find("x-middleware: GET /ui/../api/config"), std::string::npos) << reply;
  EXPECT_NE(reply.find("ui path=../api/config"), std::string::npos) << reply;
  // Had the path been collapsed to /api/config, the reply would come from config-get; instead the
  // tail keeps the dot segments as its value.
  EXPECT_EQ(reply.find("config-get"), std::string::npos) << reply;
}

// `serves` answers whether dispatch would reach a route (a handler or its 405) rather than
// the fallback; checked against the real dispatch for each path.
TEST_F(RouterTest, ServesAgreesWithDispatch) {
  http::Router router = build_router();
  const char* paths[] = {"/",          "/health",    "/robots.txt",        "/health/",   "/ui/x/y",
                         "/ui/",       "/ui",        "/api/keys/7/reveal", "/api/keys/", "/api/keys/7",
                         "/a/b/c",     "/a/b/d",     "/a//c",              "/nope/x",    "/v1/messages",
                         "/api/config/", "//health",   "/api/keys/%37"};
  for (const char* path : paths) {
    // Only /api/keys/{id} takes DELETE, so the other routes answer 405 with an empty body, which
    // counts as reached. With %37 decoding to 7, /api/keys/%37 is a key path like /api/keys/7.
    auto res = fetch({.url = server.url(path), .method = "DELETE"});
    bool reached_fallback = res.body.starts_with("not found");
    EXPECT_EQ(router.serves(path), !reached_fallback) << path << " " << res.status;
  }
}

TEST_F(RouterTest, PeerAddressReachesTheHandler) {
  auto res = fetch({.url = server.url("/peer")});
  EXPECT_EQ(res.body, "127.0.0.1");
}

TEST(PercentDecode, KeepsMalformedEscapesAndRefusesInvalidUtf8) {
  std::string out;
  // %20 becomes a space, while %zz has no hex digits and %4 is cut short, so both stay as written
  // and the call still succeeds.
  EXPECT_TRUE(http::percent_decode("a%20b%zz%4", out));
  EXPECT_EQ(out, "a b%zz%4");
  // Three escapes form one UTF-8 character, and the result replaces what the earlier call left in
  // out.
  EXPECT_TRUE(http::percent_decode("%E4%BD%A0", out));
  EXPECT_EQ(out, "你");
  // The byte FF cannot occur in UTF-8, so a well-formed escape is still refused.
  EXPECT_FALSE(http::percent_decode("%FF", out));
}

}  // namespace
