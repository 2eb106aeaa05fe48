// Requests a web page could make the user's browser send: names that are not this machine's
// in Host (a rebound domain), and model calls from another site's page. Every case runs over
// HTTP/1.1 and HTTP/2 (where the Host is the :authority).
#include <gtest/gtest.h>

#include "model_routes_fixture.h"
#include "server/routes.h"
#include "support/http_server.h"
#include "support/tls_files.h"

namespace {

using model_routes_test::ModelRoutes;
using testkit::fetch;
using testkit::FetchResponse;

using testkit::kNoStore;

// Gateway fixture whose configured host is qora.test, so the tests can tell a name the user set
// from a foreign one. Each test below sends real requests to it and then checks the replies, the
// calls that went on to a provider, or the cookies.
class RequestSite : public ModelRoutes {
 protected:
  RequestSite()
      : ModelRoutes([](config::GatewayConfig& c) {
          // The http section is optional, so it is created only when absent; one that is already
          // there keeps its other settings.
          if (!c.http) c.http = config::HttpConfig{};
          c.http->host = "qora.test";
        }) {}

  std::string port() const { return gw.url("").substr(gw.url("").rfind(':') + 1); }

  // One request to each kind of route with the given extra headers.
  struct Replies {
    FetchResponse api;
    FetchResponse auth;
    FetchResponse model;
  };
  // The headers are taken by value because the gateway key is added halfway: the admin and login
  // requests go out without it, and only the model call carries it.
  Replies send_all(std::vector<std::string> headers, bool h2) {
    Replies out;
    out.api = fetch({.url = gw.url("/api/config"), .headers = headers, .http2_prior_knowledge = h2});
    out.auth = fetch({.url = gw.url("/auth/session"), .headers = headers, .http2_prior_knowledge = h2});
    headers.push_back(bearer(all_key));
    out.model = fetch({.url = gw.url("/v1/messages"), .method = "POST", .body = R"({"model":"m","messages":[]})",
                       .headers = headers, .http2_prior_knowledge = h2});
    // Without this check a request that fell back to HTTP/1.1 would pass as an HTTP/2 case. The
    // client reports 11 for HTTP/1.1 and 2 for HTTP/2.
    for (const auto* reply : {&out.api, &out.auth, &out.model}) {
      EXPECT_EQ(reply->http_version, h2 ? 2 : 11);
    }
    return out;
  }
};

TEST_F(RequestSite, OnlyNamesOfThisMachineAreServed) {
  const std::string p = port();
  const std::vector<std::string> allowed = {
      "127.0.0.1:" + p, "localhost:" + p, "LocalHost", "app.localhost:" + p, "localhost.",
      "[::1]:" + p,     "10.1.2.3",       "qora.test:" + p,
  };
  // Near misses for a loose comparison. "localhost.evil.example" starts with an accepted name and
  // "evillocalhost" ends with one, so neither a prefix nor a bare suffix match will do.
  // ".localhost" has an empty label before the dot, and "[::1" never closes its bracket.
  const std::vector<std::string> refused = {
      "evil.example:" + p, "localhost.evil.example", "127.0.0.1.nip.io:" + p, "evillocalhost",
      ".localhost",        "qora.test.evil",          "[::1",
  };
  for (bool h2 : {false, true}) {
    for (const auto& host : allowed) {
      SCOPED_TRACE((h2 ? "h2 " : "h1 ") + host);
      auto replies = send_all({"Host: " + host}, h2);
      EXPECT_EQ(replies.api.status, 200);
      EXPECT_EQ(replies.auth.status, 200);
      EXPECT_EQ(replies.model.status, 200) << replies.model.body;
    }
    for (const auto& host : refused) {
      SCOPED_TRACE((h2 ? "h2 " : "h1 ") + host);
      auto replies = send_all({"Host: " + host}, h2);
      // The model route gives the same plain JSON as the admin and login routes here, not an error
      // in the client's dialect as it does for cross-site calls.
      for (const auto* reply : {&replies.api, &replies.auth, &replies.model}) {
        EXPECT_EQ(reply->status, 403);
        EXPECT_EQ(reply->body, R"({"error":"Host not allowed"})");
        EXPECT_EQ(reply->header("content-type"), "application/json");
      }
    }
  }
  // Eight accepted hosts over two protocols make 16 calls. Only the model request of each round
  // counts, and a refused host that got through would raise the number.
  EXPECT_EQ(take_calls().size(), allowed.size() * 2);
}

TEST_F(RequestSite, ModelRoutesRefuseOtherSitesInTheClientsDialect) {
  const std::string p = port();
  // The bodies are compared as whole strings, so the order of the keys matters as well as their
  // values.
  const std::string anthropic_refusal =
      R"({"error":{"message":"Cross-origin request refused","type":"permission_error"},"type":"error"})";
  const std::string openai_refusal =
      R"({"error":{"code":null,"message":"Cross-origin request refused","param":null,"type":"permission_error"}})";
  struct Route {
    const char* method;
    const char* path;
    const std::string* refusal;
  };
  // The path alone decides the dialect of the refusal. The model list, a GET without a body, is
  // refused in the OpenAI form.
  const Route routes[] = {
      {"POST", "/v1/messages", &anthropic_refusal},
      {"POST", "/anthropic/v1/messages/count_tokens", &anthropic_refusal},
      {"POST", "/v1/chat/completions", &openai_refusal},
      {"POST", "/openai/v1/responses", &openai_refusal},
      {"GET", "/v1/models", &openai_refusal},
  };
  // Either header is enough to refuse. In the second case the Origin is the gateway's own, yet the
  // cross-site mark wins, whatever its letter case. An Origin has to match in host and port, so
  // port 1 on the same address is refused, and so is "null", which browsers send for pages with an
  // opaque origin.
  const std::vector<std::string> refused[] = {
      {"Sec-Fetch-Site: cross-site"},
      {"Sec-Fetch-Site: Cross-Site", "Origin: http://127.0.0.1:" + p},
      {"Origin: http://evil.example"},
      {"Origin: null"},
      {"Origin: http://127.0.0.1:1"},
      {"Origin: http://localhost:" + p},  // another name for the same place is another origin
  };
  // The empty set stands for clients that are not browsers and send neither header; they must keep
  // working.
  const std::vector<std::string> allowed[] = {
      {},
      {"Origin: http://127.0.0.1:" + p},
      {"Sec-Fetch-Site: same-origin"},
      {"Sec-Fetch-Site: same-site"},
      {"Sec-Fetch-Site: none"},
  };
  for (bool h2 : {false, true}) {
    for (const auto& route : routes) {
      // Every request carries a valid key, so a 403 can only come from the site check and not from
      // a missing login.
      auto send = [&](std::vector<std::string> headers) {
        headers.push_back(bearer(all_key));
        headers.push_back("Content-Type: application/json");
        std::optional<std::string> body;
        if (std::string_view(route.method) == "POST") body = R"({"model":"m","messages":[]})";
        return fetch({.url = gw.url(route.path), .method = route.method, .body = body, .headers = headers,
                      .http2_prior_knowledge = h2});
      };
      for (const auto& headers : refused) {
        SCOPED_TRACE(std::string(h2 ? "h2 " : "h1 ") + route.path + " " + headers[0]);
        auto res = send(headers);
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, *route.refusal);
      }
      for (const auto& headers : allowed) {
        // Only the first header labels the trace, and the empty set has none to read, hence the
        // dash.
        SCOPED_TRACE(std::string(h2 ? "h2 " : "h1 ") + route.path + " " + (headers.empty() ? "-" : headers[0]));
        EXPECT_EQ(send(headers).status, 200);
      }
    }
  }
  // Nothing refused reached the road: three proxied routes, allowed cases only.
  EXPECT_EQ(take_calls().size(), 2u * std::size(allowed) * 3);
}

TEST_F(RequestSite, AdminRepliesAreNeverCachedWhetherOrNotLoginIsOn) {
  auto status = fetch({.url = gw.url("/api/status")});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("cache-control"), kNoStore);
  EXPECT_EQ(status.header("pragma"), "no-cache");
  EXPECT_EQ(status.header("expires"), "0");

  // No cookie is needed for this call because login is still off. From here on the admin paths
  // want a session, so the loop below sends one.
  auto enable = fetch({.url = gw.url("/api/auth/web"), .method = "POST",
                       .body = R"({"enabled":true,"username":"admin","password":"secret-1"})",
                       .headers = {"Content-Type: application/json"}});
  ASSERT_EQ(enable.status, 200);
  auto login = fetch({.url = gw.url("/auth/login"), .method = "POST",
                      .body = R"({"username":"admin","password":"secret-1"})",
                      .headers = {"Content-Type: application/json"}});
  ASSERT_EQ(login.status, 200);
  auto cookie = login.header("set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->find("Secure"), std::string::npos);  // set over plain HTTP
  // Only the name and value up to the first semicolon go back to the server; Path, HttpOnly and
  // the rest are instructions to the browser.
  const std::string session = "Cookie: " + cookie->substr(0, cookie->find(';'));
  // The replies that hold provider keys and a revealed gateway key, among others.
  for (const char* path : {"/api/config", "/api/keys", "/api/status", "/api/auth/web"}) {
    auto res = fetch({.url = gw.url(path), .headers = {session}});
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("cache-control"), kNoStore) << path;
    EXPECT_EQ(res.header("pragma"), "no-cache") << path;
    EXPECT_EQ(res.header("expires"), "0") << path;
  }
}

TEST_F(RequestSite, SessionCookieSetOverHttpsIsSecure) {
  testkit::TlsFiles files;
  // A second server over the same state as gw. Login switched on through one is on for both, which
  // the plain HTTP login at the end relies on.
  testkit::TestServer https(build_router(gw.state()),
                            {.tls = true, .cert_path = files.cert_path(), .key_path = files.key_path()});
  auto enable = fetch({.url = https.url("/api/auth/web"), .method = "POST",
                       .body = R"({"enabled":true,"username":"admin","password":"secret-1"})",
                       .headers = {"Content-Type: application/json"}});
  ASSERT_EQ(enable.status, 200);
  for (bool h2 : {false, true}) {
    auto login = fetch({.url = https.url("/auth/login"), .method = "POST",
                        .body = R"({"username":"admin","password":"secret-1"})",
                        .headers = {"Content-Type: application/json"}, .http2_tls = h2});
    ASSERT_EQ(login.status, 200);
    auto cookie = login.header("set-cookie");
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->starts_with("qora_session=")) << *cookie;
    // Secure has to be the last attribute, after everything a plain HTTP login sets.
    EXPECT_TRUE(cookie->ends_with("; Secure")) << *cookie;
    const std::string session = "Cookie: " + cookie->substr(0, cookie->find(';'));
    auto logout = fetch({.url = https.url("/auth/logout"), .method = "POST", .headers = {session}, .http2_tls = h2});
    // A browser drops a cookie only when name and path match the stored one, so the clearing
    // cookie repeats them with an expiry in the past. It carries Secure too, since this logout
    // also came over HTTPS.
    EXPECT_EQ(logout.header("set-cookie"),
              "qora_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
              "Secure");
  }
  // The same gateway over plain HTTP still sets a cookie the browser sends back there.
  auto plain = fetch({.url = gw.url("/auth/login"), .method = "POST",
                      .body = R"({"username":"admin","password":"secret-1"})",
                      .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(plain.header("set-cookie"));
  EXPECT_EQ(plain.header("set-cookie")->find("Secure"), std::string::npos);
}

}  // namespace
