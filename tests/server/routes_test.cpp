/*
 * Sends real HTTP requests to a running gateway to check the web UI's files and fallbacks, a few
 * small fixed routes, and web login from settings to logout. Tests that need other settings pass a
 * UI folder or a config callback to the gateway they create. The login tests are sequences:
 * enabling login closes the admin paths, the cookie from a login opens them again, and logging out
 * or switching login off ends the session. Some results are read from the gateway's state instead
 * of a reply, such as logged events and the number of sessions. The compute pool is reached
 * through a global function, so a test that blocks it has to release it before it ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "server/app_state.h"
#include "core/auth/password.h"
#include "core/auth/session.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "core/events/event_log.h"
#include "http/runtime.h"
#include "support/http_client.h"
#include "support/test_gateway.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;
using testkit::fetch;
using testkit::FetchResponse;
using testkit::TestGateway;

using testkit::kNoStore;

FetchResponse get(TestGateway& gw, const std::string& path, std::vector<std::string> headers = {}) {
  return fetch({.url = gw.url(path), .headers = std::move(headers)});
}

// Adds the JSON content type that the login route insists on. A test that wants the 415 for a
// missing type has to call fetch itself.
FetchResponse post_json(TestGateway& gw, const std::string& path, const std::string& body,
                        std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return fetch({.url = gw.url(path), .method = "POST", .body = body, .headers = std::move(headers)});
}

// A small UI folder in which every file has its own text, so a reply's body tells which file was
// served. The assets folder stays empty, which makes any request below it a miss.
class UiFolder : public ::testing::Test {
 protected:
  UiFolder() {
    fs::create_directories(dir.path() / "assets");
    write_file(dir.path() / "index.html", "<index>");
    write_file(dir.path() / "landing.html", "<landing>");
    write_file(dir.path() / "logo.png", "png");
    write_file(dir.path() / "app.JS", "js");
  }
  TempDir dir;
};

TEST_F(UiFolder, ServesFilesWithFallbacksAndRefusals) {
  TestGateway gw({}, dir.path());
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // Under /ui/ a path that names no file gets the index, even one with an extension or an encoded
  // zero byte, so that links into the app work. A miss under /assets/ is a 404 instead. Encoded
  // dots (%2E%2E), a backslash (%5C), a blank name and a second slash, which leaves the absolute
  // path /etc/passwd, are refused with 400. A single dot is only not found. The folder has no
  // favicon, so that request gets an empty 204.
  const Case cases[] = {
      {"/", 200, "<landing>"},
      {"/ui/settings/keys", 200, "<index>"},
      {"/ui/missing.js", 200, "<index>"},
      {"/ui/", 200, "<index>"},
      {"/assets/app.js", 404, "not found"},
      {"/assets/%20%20", 404, "not found"},
      {"/ui/%2E%2E/index.html", 400, "invalid path"},
      {"/ui//etc/passwd", 400, "invalid path"},
      {"/%5C", 400, "invalid path"},
      {"/%20", 400, "invalid path"},
      {"/%2E%2E", 400, "invalid path"},
      {"/%2E", 404, "not found"},
      {"/logo.png", 200, "png"},
      {"/ui/a%00b", 200, "<index>"},
      {"/favicon.ico", 204, ""},
  };
  for (const auto& c : cases) {
    auto res = get(gw, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  // The index must not be stored, or a browser could keep showing an old page that points to old
  // scripts.
  auto index = get(gw, "/ui/deep/link");
  EXPECT_EQ(index.header("content-type"), "text/html");
  EXPECT_EQ(index.header("cache-control"), kNoStore);
  EXPECT_EQ(index.header("pragma"), "no-cache");
  auto js = get(gw, "/app.JS");
  // The type is found although the extension is in capitals.
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  // Two files side by side in the folder are cached differently: the script gets no caching
  // header, the image a year.
  EXPECT_FALSE(js.header("cache-control"));
  EXPECT_EQ(get(gw, "/logo.png").header("cache-control"), "public, max-age=31536000, immutable");

  // Removed while the gateway runs: the landing page is looked for on each request, and without it
  // the root redirects to the UI.
  fs::remove(dir.path() / "landing.html");
  auto root = get(gw, "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("location"), "/ui/");
}

TEST(UiRoutes, WithoutAFolder) {
  TestGateway gw;
  EXPECT_EQ(get(gw, "/").status, 302);
  EXPECT_EQ(get(gw, "/ui").header("location"), "/ui/");
  auto ui = get(gw, "/ui/x");
  EXPECT_EQ(ui.status, 404);
  EXPECT_EQ(ui.body, "web ui dist not found");
  // The missing folder is reported before the path is judged, so encoded dots get the same text as
  // any other UI path. Outside /ui the path check still comes first, as the next line shows.
  EXPECT_EQ(get(gw, "/ui/%2E%2E/x").body, "web ui dist not found");
  EXPECT_EQ(get(gw, "/%5C").status, 400);
  EXPECT_EQ(get(gw, "/favicon.ico").status, 204);

  auto robots = get(gw, "/robots.txt");
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\nSitemap: /sitemap.xml\n");
  EXPECT_EQ(robots.header("cache-control"), "public, max-age=3600");
  auto health = get(gw, "/health");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.header("cache-control"), kNoStore);  // login off marks /health
  EXPECT_EQ(fetch({.url = gw.url("/health"), .method = "HEAD"}).status, 200);
  // A trailing slash makes another path, not a second name for /health.
  auto slash = get(gw, "/health/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "not found");
  // The body is 3 << 20 = 3,145,728 bytes and is not JSON, so neither its size nor its content may
  // turn the reply into an error.
  auto batch = fetch({.url = gw.url("/anthropic/api/event_logging/batch"), .method = "POST",
                      .body = std::string(3 << 20, 'x')});
  EXPECT_EQ(batch.status, 204);
}

TEST(Login, OffAnswersAsUnguarded) {
  TestGateway gw;
  // With login off the shape of the body does not matter, so an array will do, and no cookie is
  // set. The body still has to be JSON of the right content type, as the 400 and 415 at the end
  // show.
  auto login = post_json(gw, "/auth/login", "[]");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"authEnabled":false,"success":true})");
  EXPECT_FALSE(login.header("set-cookie"));
  EXPECT_EQ(get(gw, "/auth/session").body, R"({"authEnabled":false,"authenticated":true})");
  auto settings = get(gw, "/api/auth/web");
  EXPECT_EQ(settings.body, R"({"enabled":false,"hasPassword":false,"username":""})");
  EXPECT_EQ(settings.header("cache-control"), kNoStore);
  EXPECT_EQ(post_json(gw, "/auth/login", "{").status, 400);
  EXPECT_EQ(fetch({.url = gw.url("/auth/login"), .method = "POST", .body = "{}"}).status, 415);
}

TEST(Login, SettingsLoginSessionAndLogout) {
  TestGateway gw;
  struct Case {
    std::string body;
    long status;
    std::string reply;
  };
  // The length rule holds even when login is being switched off, as the third case shows. An empty
  // password counts as none given, so it gets its own message and not the one about length.
  const Case refusals[] = {
      {R"({"enabled":true})", 400, R"({"error":"Username is required when enabling authentication"})"},
      {R"({"enabled":true,"username":"admin","password":"12345"})", 400,
       R"({"error":"Password must be at least 6 characters"})"},
      {R"({"enabled":false,"password":"abc"})", 400, R"({"error":"Password must be at least 6 characters"})"},
      {R"({"enabled":true,"username":"admin","password":""})", 400,
       R"({"error":"Password must be provided when enabling authentication"})"},
  };
  for (const auto& c : refusals) {
    auto res = post_json(gw, "/api/auth/web", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
  }
  // Valid JSON that lacks the enabled field is a 422, apart from the 400 for values that break a
  // rule.
  EXPECT_EQ(post_json(gw, "/api/auth/web", R"({"username":"x"})").status, 422);

  // Six characters that are not ASCII pass the length rule.
  auto enable = post_json(gw, "/api/auth/web", R"({"enabled":true,"username":" admin ","password":"密码密码密码"})");
  EXPECT_EQ(enable.status, 200);
  // The name is trimmed before it is stored: " admin " comes back as "admin".
  EXPECT_EQ(enable.body, R"({"auth":{"enabled":true,"hasPassword":true,"username":"admin"},"success":true})");

  // Guarded now: 401 with the no-cache headers, for a missing and an unknown cookie alike.
  for (auto headers : {std::vector<std::string>{}, std::vector<std::string>{"Cookie: qora_session=nope"}}) {
    auto refused = get(gw, "/api/auth/web", headers);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"Authentication required"})");
    EXPECT_EQ(refused.header("cache-control"), kNoStore);
    EXPECT_EQ(refused.header("expires"), "0");
  }
  EXPECT_EQ(get(gw, "/api").status, 404);        // not under /api/
  EXPECT_EQ(get(gw, "/API/config").status, 404);  // case matters
  EXPECT_EQ(get(gw, "/health").header("cache-control"), std::nullopt);  // no marking while on

  // A name of blanks counts as missing, while an empty password is treated as a wrong one.
  EXPECT_EQ(post_json(gw, "/auth/login", R"({"username":"  ","password":"x"})").body,
            R"({"error":"Missing username or password"})");
  // The password is right here; the capital letter in the name alone makes it fail.
  EXPECT_EQ(post_json(gw, "/auth/login", R"({"username":"Admin","password":"密码密码密码"})").status, 401);
  EXPECT_EQ(post_json(gw, "/auth/login", R"({"username":"admin","password":""})").body,
            R"({"error":"Invalid credentials"})");

  auto login = post_json(gw, "/auth/login", R"({"username":"\tadmin ","password":"密码密码密码"})",
                         {"User-Agent: tester", "X-Forwarded-For: 10.0.0.1, 10.0.0.2"});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"success":true})");
  EXPECT_EQ(login.header("cache-control"), "no-store");
  // Collected from the raw header list so that a second cookie would be noticed.
  std::vector<std::string> cookies;
  for (const auto& [name, value] : login.headers) {
    if (name == "set-cookie") cookies.push_back(value);
  }
  ASSERT_EQ(cookies.size(), 1u);
  ASSERT_TRUE(cookies[0].starts_with("qora_session="));
  // "qora_session=" is 13 characters long and the token 43, so the attributes must start at
  // character 56. A token of another length fails the next check. Max-Age 43200 is twelve hours in
  // seconds.
  std::string token = cookies[0].substr(13, 43);
  EXPECT_TRUE(cookies[0].substr(13 + 43).starts_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Expires="))
      << cookies[0];

  std::string cookie = "Cookie: qora_session=" + token;
  EXPECT_EQ(get(gw, "/api/auth/web", {cookie}).status, 200);
  EXPECT_EQ(get(gw, "/auth/session", {cookie}).body,
            R"({"authEnabled":true,"authenticated":true,"username":"admin"})");

  auto events = events::list_events(gw.state().paths->db_path, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events);
  // Checked before the entries are indexed. The newest event comes first: the login that worked,
  // then the failed attempt just before it.
  ASSERT_GE(events->events.size(), 3u);
  const auto& success = events->events.front();
  EXPECT_EQ(success.type, "web_auth_login_success");
  EXPECT_EQ(success.message, "Authenticated web user admin");
  // The forwarded header is logged whole, not cut to its first address.
  EXPECT_EQ(success.ip_address, "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(success.user_agent, "tester");
  EXPECT_EQ(events->events[1].type, "web_auth_login_failure");
  EXPECT_EQ(events->events[1].level, "warn");

  // Same name, no password: kept, sessions kept.
  EXPECT_EQ(post_json(gw, "/api/auth/web", R"({"enabled":true,"username":"admin"})", {cookie}).status, 200);
  EXPECT_EQ(get(gw, "/api/auth/web", {cookie}).status, 200);

  auto logout = fetch({.url = gw.url("/auth/logout"), .method = "POST", .headers = {cookie}});
  EXPECT_EQ(logout.body, R"({"success":true})");
  EXPECT_EQ(logout.header("set-cookie"),
            "qora_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  // The old cookie is sent again on purpose: logout ends the session on the server, so a client
  // that keeps the cookie gains nothing by it.
  EXPECT_EQ(get(gw, "/auth/session", {cookie}).body, R"({"authEnabled":true,"authenticated":false})");
  EXPECT_EQ(get(gw, "/api/auth/web", {cookie}).status, 401);
}

TEST(Login, PasswordHashingWaitsOnItsOwnPoolNeverOnTheBlockingOne) {
  TestGateway gw;
  ASSERT_EQ(post_json(gw, "/api/auth/web", R"({"enabled":true,"username":"admin","password":"secret-1"})").status,
            200);
  // Both threads of the hashing pool are taken: a login waits, everything else goes on.
  std::promise<void> release;
  // Shared, because each blocked task waits on its own copy of the same signal.
  std::shared_future<void> released = release.get_future().share();
  // Counts the pool threads that are really inside a task. Without waiting for all of them, the
  // login could slip onto a free thread and finish early.
  std::latch both_busy(http::kComputeThreads);
  for (unsigned i = 0; i < http::kComputeThreads; ++i) {
    boost::asio::post(http::compute_pool(), [&both_busy, released] {
      both_busy.count_down();
      released.wait();
    });
  }
  both_busy.wait();
  // -1 means no reply yet. It is atomic because the login thread writes it while this one reads.
  std::atomic<long> login_status{-1};
  std::thread login([&] {
    login_status = post_json(gw, "/auth/login", R"({"username":"admin","password":"secret-1"})").status;
  });
  // Work on the blocking pool (the key lookup of a model call, the admin reads) is served.
  EXPECT_EQ(fetch({.url = gw.url("/v1/messages/count_tokens"), .method = "POST", .body = "{}",
                   .headers = {"Content-Type: application/json"}})
                .status,
            200);
  EXPECT_EQ(get(gw, "/auth/session").status, 200);
  // Two other requests have been answered by now and the login still has not.
  EXPECT_EQ(login_status.load(), -1);
  // Must come before the join: the login cannot finish while the pool is held, so the other order
  // would wait forever.
  release.set_value();
  login.join();
  EXPECT_EQ(login_status.load(), 200);
}

TEST(Login, SwitchingOffEndsEverySession) {
  TestGateway gw([](config::GatewayConfig& c) {
    auto record = auth::create_password_record("secret1");
    c.web_auth = config::WebAuthConfig{true, "admin", record->hash, record->salt};
  });
  // Put straight into the session store, so the test needs no login request first.
  auto session = gw.state().sessions->issue_session("admin");
  std::string cookie = "Cookie: qora_session=" + session.token;
  auto off = post_json(gw, "/api/auth/web", R"({"enabled":false})", {cookie});
  // Switching off keeps the name and the password, so hasPassword stays true.
  EXPECT_EQ(off.body, R"({"auth":{"enabled":false,"hasPassword":true,"username":"admin"},"success":true})");
  // The store itself is emptied, so cookies from before cannot come back to life when login is
  // switched on again.
  EXPECT_EQ(gw.state().sessions->size(), 0u);
}

}  // namespace
