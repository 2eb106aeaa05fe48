// The provider connection test and the version check through the real server, against the
// recording fake upstream provider and a fake registry on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "admin_support.h"
#include "core/auth/session.h"
#include "support/env.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/test_gateway.h"

namespace {

using testkit::AnswerEnd;
using testkit::FakeUpstream;
using testkit::ScopedEnv;
using testkit::TestGateway;
using testkit::UpstreamAnswer;

// Drives two admin routes of a running gateway, the provider connection test and the version
// check, and looks at both ends: the reply the caller gets and the request that reached the fake
// server. The usual path is to queue or set an answer on a FakeUpstream, start a TestGateway whose
// configuration or environment points at it, call the route, and then read the recorded request by
// its index. Replies are compared as exact text once without_duration has fixed the one varying
// number. The fake server and the environment settings are declared before the gateway, so they
// outlive it. Failure cases also check that nothing was sent.
constexpr std::string_view kGreeting = "你好，这是一次连接测试。请简短回应以确认服务可用。";
// Compared as one whole header value, so the order of the names and the commas between them
// matter.
constexpr std::string_view kBeta =
    "claude-code-20250219,interleaved-thinking-2025-05-14,fine-grained-tool-streaming-2025-05-14";

// The measured time varies; everything else of the reply is compared byte for byte.
std::string without_duration(std::string body) {
  constexpr std::string_view kKey = R"("durationMs":)";
  const std::size_t at = body.find(kKey);
  // A body without the key, or with no digits after it, comes back unchanged, so a missing or
  // non-numeric duration still fails the caller's comparison. With digits, "durationMs":37 becomes
  // "durationMs":0.
  if (at == std::string::npos) return body;
  const std::size_t start = at + kKey.size();
  std::size_t end = start;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  if (end == start) return body;
  return body.replace(start, end - start, "0");
}

config::ProviderConfig provider(std::string id, std::string base_url, std::optional<std::string> type,
                                std::optional<std::string> default_model) {
  config::ProviderConfig p;
  p.id = std::move(id);
  // Copied from p.id because the parameter has already been moved from.
  p.label = p.id;
  p.base_url = std::move(base_url);
  p.type = std::move(type);
  p.default_model = std::move(default_model);
  return p;
}

// Passing nullopt for the body makes the call without one, which the route accepts; the tests that
// need particular headers hand them in as full "Name: value" lines.
testkit::FetchResponse test_provider(TestGateway& gw, const std::string& id, std::optional<std::string> body,
                                     std::vector<std::string> headers = {}) {
  return admin_test::call(gw, "POST", "/api/providers/" + id + "/test", std::move(body), std::move(headers));
}

// ---- provider connection test ----

struct ProviderCase {
  // Used only to label a failure through SCOPED_TRACE.
  const char* name;
  const char* type;  // nullptr: OpenAI Chat Completions
  UpstreamAnswer answer;
  // Written with its keys in alphabetical order, since the comparison is on text and not on parsed
  // JSON.
  std::string reply;  // the gateway's reply, durationMs as 0
};

TEST(ProviderTestRoute, OutcomeTable) {
  FakeUpstream upstream;
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "中";
    return s;
  }();
  // The character takes three bytes in UTF-8, so 600 bytes are exactly 200 characters. A cut
  // counted in bytes would give a different sample.
  const std::string chinese200 = chinese300.substr(0, 600);
  // The rows pin where the dialects differ. For chat, null content or a list of blank parts falls
  // back to the choice's text field, but a blank content string is an empty response. Plain text
  // is accepted from chat and refused from anthropic. A refused or failed reply carries either a
  // null sample or no sample key at all, and the rows keep the two apart. The R"j( delimiter is
  // needed where the text itself contains a closing bracket followed by a quote.
  std::vector<ProviderCase> cases = {
      {"chat null content falls back to text", nullptr,
       UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":null},"text":"pong"}]})"),
       R"({"durationMs":0,"ok":true,"sample":"pong","status":200,"statusText":"OK"})"},
      {"chat blank parts fall back to text", nullptr,
       UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":[{"text":" "},"  "]},"text":" pong "}]})"),
       R"({"durationMs":0,"ok":true,"sample":"pong","status":200,"statusText":"OK"})"},
      {"chat blank string has no fallback", nullptr,
       UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":"   "},"text":"pong"}]})"),
       R"({"durationMs":0,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {"anthropic tool-only reply", "anthropic",
       UpstreamAnswer::json(200, R"({"content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]})"),
       R"({"durationMs":0,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {"responses parts joined", "openai-responses",
       UpstreamAnswer::json(200, R"({"output":[{"content":[{"type":"output_text","text":" a "},{"text":" b "}]}]})"),
       R"({"durationMs":0,"ok":true,"sample":"a\nb","status":200,"statusText":"OK"})"},
      {"plain text from chat", nullptr, UpstreamAnswer::text(200, "  hello there \n"),
       R"j({"durationMs":0,"ok":true,"sample":"hello there","status":200,"statusText":"OK (text response)"})j"},
      {"plain text from anthropic", "anthropic", UpstreamAnswer::text(200, "hello there"),
       R"({"durationMs":0,"ok":false,"status":200,"statusText":"Invalid JSON response"})"},
      {"blank text from chat", nullptr, UpstreamAnswer::text(200, " \n "),
       R"({"durationMs":0,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {"300 characters cut to 200", nullptr,
       UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":")" + chinese300 + R"("}}]})"),
       R"({"durationMs":0,"ok":true,"sample":")" + chinese200 + R"(","status":200,"statusText":"OK"})"},
      {"401 body whole and untrimmed", nullptr,
       UpstreamAnswer::json(401, R"( {"error":{"message":"bad key","type":"authentication_error"}})"),
       R"({"durationMs":0,"ok":false,"status":401,"statusText":" {\"error\":{\"message\":\"bad key\",\"type\":\"authentication_error\"}}"})"},
      {"credential limited to one client", "anthropic",
       UpstreamAnswer::json(403, R"({"error":{"message":"This credential is only authorized for use with Claude Code"}})"),
       R"({"durationMs":0,"ok":false,"status":403,"statusText":"测试请求被拒绝：该凭证仅授权在 Claude Code 内使用。请直接在 IDE 中发起一次对话确认真实连通性。"})"},
      {"blank error body", nullptr, UpstreamAnswer::text(503, "  "),
       R"({"durationMs":0,"ok":false,"status":503,"statusText":"Upstream error"})"},
  };

  // All three providers share one fake server, so its answer queue and request count cover every
  // row. The ids of the last two equal their types, which lets the loop below pick a provider by
  // type.
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("chat", upstream.url("/v1"), std::nullopt, "m"));
    c.providers.push_back(provider("anthropic", upstream.url("/v1"), "anthropic", "m"));
    c.providers.push_back(provider("openai-responses", upstream.url("/v1"), "openai-responses", "m"));
  });
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::size_t before = upstream.request_count();
    // The answer must be queued before the call. Moving it out is fine because the loop runs over
    // non-const cases and uses each answer once.
    upstream.push(std::move(test.answer));
    auto res = test_provider(gw, test.type ? test.type : "chat", std::nullopt);
    // The gateway's own status stays 200 even when the provider answered 401, 403 or 503; that
    // status is reported inside the body.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(without_duration(res.body), test.reply);
    // Exactly one more request: a failed outcome must not cause a retry, and a result must not be
    // given without asking the provider.
    EXPECT_EQ(upstream.request_count(), before + 1);
  }
  // The test stands apart from the proxy road: no request log row is written.
  auto logs = util::parse_json(admin_test::call(gw, "GET", "/api/logs").body);
  ASSERT_TRUE(logs);
  // Twelve calls have been made by now, so a single logged one would show here.
  EXPECT_EQ(logs->at("total"), 0);
}

TEST(ProviderTestRoute, FixedRequestPerDialect) {
  FakeUpstream upstream;
  // This chat-shaped answer serves all dialects. The test therefore checks only the status of the
  // reply and puts its weight on what was sent.
  upstream.set_default(UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("chat", upstream.url("/v1"), std::nullopt, "m"));
    c.providers.push_back(provider("anthropic", upstream.url("/v1"), "anthropic", "m"));
    c.providers.push_back(provider("responses", upstream.url("/v1"), "openai-responses", "m"));
    // An empty default model is used as written; without one, the first model's id.
    c.providers.push_back(provider("empty-model", upstream.url("/v1"), std::nullopt, ""));
    auto listed = provider("listed", upstream.url("/v1"), std::nullopt, std::nullopt);
    listed.models.push_back(config::ProviderModelConfig{});
    listed.models.back().id = "first";
    // The second model is there to show that the choice is the first in the list: with one entry,
    // taking the last would pass too.
    listed.models.push_back(config::ProviderModelConfig{});
    listed.models.back().id = "second";
    c.providers.push_back(listed);
  });
  const std::string greeting(kGreeting);
  // The expected bodies are exact text, key order included. Only the anthropic one carries
  // max_tokens, and all of them ask for a single non-streamed answer at temperature 0.
  const struct {
    const char* id;
    const char* path;
    std::string body;
  } cases[] = {
      {"chat", "/v1/chat/completions",
       R"({"messages":[{"content":")" + greeting + R"(","role":"user"}],"model":"m","stream":false,"temperature":0})"},
      {"anthropic", "/v1/messages",
       R"({"max_tokens":256,"messages":[{"content":[{"text":"You are a connection diagnostic assistant.","type":"text"},{"text":")" +
           greeting + R"(","type":"text"}],"role":"user"}],"model":"m","stream":false,"temperature":0})"},
      {"responses", "/v1/responses",
       R"({"input":[{"content":[{"text":")" + greeting +
           R"(","type":"input_text"}],"role":"user"}],"model":"m","stream":false,"temperature":0})"},
      {"empty-model", "/v1/chat/completions",
       R"({"messages":[{"content":")" + greeting + R"(","role":"user"}],"model":"","stream":false,"temperature":0})"},
      {"listed", "/v1/chat/completions",
       R"({"messages":[{"content":")" + greeting + R"(","role":"user"}],"model":"first","stream":false,"temperature":0})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.id);
    // The count before the call is the index the new request will have, because recorded requests
    // are kept in order from 0.
    const std::size_t index = upstream.request_count();
    auto res = test_provider(gw, test.id, std::nullopt);
    EXPECT_EQ(res.status, 200);
    // Must stop the test on failure, as the next line indexes the list and would read past its end
    // if no request had arrived.
    ASSERT_EQ(upstream.request_count(), index + 1);
    const auto seen = upstream.requests()[index];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, test.path);
    EXPECT_EQ(seen.body, test.body);
    EXPECT_EQ(seen.header("content-type"), std::optional<std::string>("application/json"));
  }
}

TEST(ProviderTestRoute, NothingSentWithoutProviderOrModel) {
  FakeUpstream upstream;
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("bare", upstream.url("/v1"), std::nullopt, std::nullopt));
  });
  // Differs from the configured id only in its capital letter, so the 404 also shows that ids are
  // matched by case.
  auto missing = test_provider(gw, "Bare", std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Provider not found"})");
  // A provider that exists but has no model is a test result, not a request error: the HTTP status
  // is 200 and the body says ok false with status 0. No duration is given, since no call was
  // timed.
  auto no_model = test_provider(gw, "bare", std::nullopt);
  EXPECT_EQ(no_model.status, 200);
  EXPECT_EQ(no_model.body, R"({"ok":false,"status":0,"statusText":"No model configured for provider"})");
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST(ProviderTestRoute, CallerHeadersQueryAndCredentials) {
  FakeUpstream upstream;
  // One reply that reads as "ok" in the Chat Completions and the Anthropic shape.
  upstream.set_default(UpstreamAnswer::json(
      200, R"({"choices":[{"message":{"content":"ok"}}],"content":[{"type":"text","text":"ok"}]})"));
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("open", upstream.url("/v1"), std::nullopt, "m"));
    auto bearer = provider("bearer", upstream.url("/v1"), std::nullopt, "m");
    // No auth_mode is set here, and the rows expect the key as "Authorization: Bearer pk". With
    // the apiKey mode below it goes into x-api-key instead.
    bearer.api_key = "pk";
    c.providers.push_back(bearer);
    auto keyed = provider("keyed", upstream.url("/v1"), "anthropic", "m");
    keyed.api_key = "pk";
    keyed.auth_mode = "apiKey";
    c.providers.push_back(keyed);
  });
  using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Each row sends a body and lists the headers to look for at the provider. The query is trimmed
  // and loses a leading question mark, so "  ?beta=true " becomes "?beta=true". Characters that
  // cannot stand in a URL are percent-encoded: a space gives %20 and CR LF gives %0D%0A, while the
  // colon stays. The array form gives the same two fields by position, headers first and then the
  // query.
  const struct {
    const char* name;
    const char* id;
    std::string body;
    const char* target;
    Headers expected;  // header name to its only value (none: absent)
  } cases[] = {
      {"beta query once in the URL, with the header", "open", R"({"query":"  ?beta=true "})",
       "/v1/chat/completions?beta=true", {{"anthropic-beta", std::string(kBeta)}}},
      {"caller beta value replaced", "keyed", R"({"headers":{"anthropic-beta":"mine"},"query":"beta=true"})",
       "/v1/messages?beta=true", {{"anthropic-beta", std::string(kBeta)}}},
      {"authorization reaches a provider without key", "open", R"({"headers":{" AUTHORIZATION ":"Bearer caller"}})",
       "/v1/chat/completions", {{"authorization", "Bearer caller"}}},
      {"provider bearer key replaces the caller's", "bearer", R"({"headers":{"Authorization":"Bearer caller"}})",
       "/v1/chat/completions", {{"authorization", "Bearer pk"}}},
      {"apiKey mode sends both", "keyed", R"({"headers":{"authorization":"Bearer caller"}})", "/v1/messages",
       {{"authorization", "Bearer caller"}, {"x-api-key", "pk"}}},
      {"invalid pairs skipped, case duplicates one header", "open",
       R"({"headers":{"x-lf":"a\nb","bad name":"v","x-tab":"a\tb","X-Dup":"first","x-dup":"second"}})",
       "/v1/chat/completions",
       {{"x-lf", std::nullopt}, {"bad name", std::nullopt}, {"x-tab", "a\tb"}, {"x-dup", "second"}}},
      {"array form", "open", R"([{"x-array":"1"},"a=1"])", "/v1/chat/completions?a=1", {{"x-array", "1"}}},
      {"control bytes never reach the request line raw", "open", R"({"query":"a b\r\nX-Injected: 1"})",
       "/v1/chat/completions?a%20b%0D%0AX-Injected:%201", {{"x-injected", std::nullopt}}},
      {"blank query is no query", "open", R"({"query":"   ","headers":null})", "/v1/chat/completions",
       {{"anthropic-beta", std::nullopt}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::size_t index = upstream.request_count();
    auto res = test_provider(gw, test.id, test.body);
    EXPECT_EQ(res.status, 200) << res.body;
    // Every row must end in success, so a bad header pair or an odd query is dropped or encoded
    // and does not fail the test call.
    EXPECT_EQ(without_duration(res.body), R"({"durationMs":0,"ok":true,"sample":"ok","status":200,"statusText":"OK"})");
    ASSERT_EQ(upstream.request_count(), index + 1);
    const auto seen = upstream.requests()[index];
    EXPECT_EQ(seen.target, test.target);
    for (const auto& [name, value] : test.expected) {
      EXPECT_EQ(seen.header(name), value) << name;
      // The value alone would not reveal a header sent twice, for instance once from the caller
      // and once from the provider's own key.
      EXPECT_EQ(seen.header_count(name), value ? 1u : 0u) << name;
    }
  }
}

TEST(ProviderTestRoute, BodyReadOnlyWithContentType) {
  FakeUpstream upstream;
  upstream.set_default(UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("open", upstream.url("/v1"), std::nullopt, "m"));
  });
  const std::string url = gw.url("/api/providers/open/test");
  // "Content-Type:" removes the type curl would add: the JSON body is then ignored.
  auto ignored = testkit::fetch({.url = url, .method = "POST", .body = R"({"headers":{"x-seen":"1"},"query":"q=1"})",
                                   .headers = {"Content-Type:"}});
  EXPECT_EQ(ignored.status, 200);
  // Ignoring the body does not stop the call: the provider is still asked, only without the
  // caller's header and query.
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.requests()[0].header("x-seen"), std::nullopt);
  EXPECT_EQ(upstream.requests()[0].target, "/v1/chat/completions");

  // The status tells the stages apart. A wrong content type is 415 before parsing, broken JSON is
  // 400, and valid JSON with a field of the wrong type is 422. An array with a third element
  // counts as a parse error and gives 400.
  const struct {
    const char* content_type;
    const char* body;
    long status;
    const char* prefix;
  } refusals[] = {
      {"text/plain; charset=utf-8", R"({})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"headers":)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"headers":{"x":1}})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"query":5})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"([{},"q","extra"])", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.body);
    auto res = testkit::fetch({.url = url, .method = "POST", .body = refusal.body,
                                 .headers = {std::string("Content-Type: ") + refusal.content_type}});
    EXPECT_EQ(res.status, refusal.status);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The parser's own detail after it is left open.
    EXPECT_EQ(res.body.rfind(refusal.prefix, 0), 0u) << res.body;
  }
  // Still the one request from the first part: a refused body never leads to a call to the
  // provider.
  EXPECT_EQ(upstream.request_count(), 1u);
}

TEST(ProviderTestRoute, SendFailuresAre502WithStatusZero) {
  TestGateway gw([](config::GatewayConfig& c) {
    // The address has no scheme, so it fails before any connection is tried and the message can be
    // compared exactly.
    c.providers.push_back(provider("no-scheme", "127.0.0.1:1/v1", std::nullopt, "m"));
    c.providers.push_back(provider("closed", "http://127.0.0.1:1/v1", std::nullopt, "m"));
  });
  auto no_scheme = test_provider(gw, "no-scheme", std::nullopt);
  EXPECT_EQ(no_scheme.status, 502);
  EXPECT_EQ(without_duration(no_scheme.body),
            R"({"durationMs":0,"ok":false,"status":0,"statusText":"provider URL has no http or https scheme"})");

  // Here the connection itself fails. Its message depends on the system, so the fields are checked
  // one by one and the text only for not being empty.
  auto closed = test_provider(gw, "closed", std::nullopt);
  EXPECT_EQ(closed.status, 502);
  auto parsed = util::parse_json(closed.body);
  ASSERT_TRUE(parsed) << closed.body;
  EXPECT_TRUE(parsed->at("durationMs").is_number_integer());
  EXPECT_EQ(parsed->at("ok"), false);
  EXPECT_EQ(parsed->at("status"), 0);
  EXPECT_FALSE(parsed->at("statusText").get<std::string>().empty());
  EXPECT_FALSE(parsed->contains("sample"));
}

TEST(ProviderTestRoute, CallerLeavingDropsTheUpstreamCall) {
  FakeUpstream upstream;
  // The provider takes the request and never replies, which keeps the gateway's call open until
  // something else ends it.
  upstream.push(UpstreamAnswer::none());
  TestGateway gw([&](config::GatewayConfig& c) {
    c.providers.push_back(provider("hang", upstream.url("/v1"), std::nullopt, "m"));
  });
  {
    // A raw connection lets the test choose the moment of leaving: the caller is closed at the end
    // of this block, once the request is known to have reached the provider.
    testkit::RawConnection caller(gw.server().port());
    ASSERT_TRUE(caller.connected());
    ASSERT_TRUE(caller.send("POST /api/providers/hang/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    // The provider holds the request without answering; the test has no time limit of
    // its own, so only the caller's leaving can end it.
    ASSERT_TRUE(upstream.wait_for_requests(1));
  }
  // Index 0 is the only request. The result must be client_left within five seconds, which shows
  // that the gateway closed its own connection when the caller went away.
  EXPECT_EQ(upstream.wait_for_end(0, std::chrono::seconds(5)), AnswerEnd::client_left);
}

TEST(ProviderTestRoute, GuardedByLogin) {
  FakeUpstream upstream;
  upstream.set_default(UpstreamAnswer::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  TestGateway gw([&](config::GatewayConfig& c) {
    // Login is switched on for this gateway only; the other tests in this file call the routes
    // without a session.
    c.web_auth->enabled = true;
    c.providers.push_back(provider("open", upstream.url("/v1"), std::nullopt, "m"));
  });
  auto refused = test_provider(gw, "open", std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Authentication required"})");
  auto refused_check = admin_test::call(gw, "GET", "/api/version/check");
  EXPECT_EQ(refused_check.status, 401);
  // The login check comes before the route's work, so a refused caller cannot make the gateway
  // send anything to a provider.
  EXPECT_EQ(upstream.request_count(), 0u);

  // The session is issued directly in the running gateway's state, which spares the test a login
  // request. The token is accepted because the route looks in that same store.
  auto session = gw.state().sessions->issue_session("admin");
  const std::string cookie = "Cookie: qora_session=" + session.token;
  auto res = test_provider(gw, "open", std::nullopt, {cookie});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(without_duration(res.body), R"({"durationMs":0,"ok":true,"sample":"ok","status":200,"statusText":"OK"})");
}

// ---- version check ----

constexpr const char* kBaseVar = "QORA_VERSION_CHECK_REGISTRY_BASE_URL";
constexpr const char* kNameVar = "QORA_VERSION_CHECK_PACKAGE_NAME";

// Builds the expected reply as text. The published argument is inserted as raw JSON, so a time
// must bring its own quotes and a missing one is passed as null. The current version is fixed at
// 0.8.26, and the table's comparisons are made around that number.
std::string version_reply(const char* latest, bool update, const char* published) {
  return std::string(R"({"currentVersion":"0.8.26","latestVersion":")") + latest +
         R"(","channel":"latest","updateAvailable":)" + (update ? "true" : "false") +
         R"(,"packageName":"@scope/name","releaseUrl":"@scope/name","publishedAt":)" + published + "}";
}

TEST(VersionCheckRoute, RegistryDocumentTable) {
  FakeUpstream registry;
  // Two trailing slashes on the base leave one slash before the package segment.
  ScopedEnv base(kBaseVar, registry.url("//"));
  ScopedEnv name(kNameVar, std::string("@scope/name"));
  TestGateway gw;
  // An update is reported when the latest version ranks above 0.8.26. So 0.8.27 is one,
  // 0.8.26-rc.1 ranks below the release and is not, and v0.8.26 counts as equal. A word such as
  // nightly cannot be ranked and counts as an update because it differs. The time is looked up
  // under the latest version, so an entry for 0.8.26 does not help 0.8.26-rc.1. Any unusable
  // registry answer becomes a 502.
  const struct {
    const char* name;
    UpstreamAnswer answer;
    long status;
    std::string reply;
  } cases[] = {
      {"newer release with its time",
       UpstreamAnswer::json(200, R"({"dist-tags":{"latest":"0.8.27","beta":"0.9.0-beta.1"},"time":{"0.8.27":"2026-01-02T03:04:05.678Z"},"name":"x"})"),
       200, version_reply("0.8.27", true, R"("2026-01-02T03:04:05.678Z")")},
      {"same version, time null", UpstreamAnswer::json(200, R"({"dist-tags":{"latest":"0.8.26"},"time":null})"), 200,
       version_reply("0.8.26", false, "null")},
      {"pre-release ranks below, time without the version",
       UpstreamAnswer::json(200, R"({"dist-tags":{"latest":"0.8.26-rc.1"},"time":{"0.8.26":"t"}})"), 200,
       version_reply("0.8.26-rc.1", false, "null")},
      {"leading v", UpstreamAnswer::json(200, R"({"dist-tags":{"latest":"v0.8.26"}})"), 200,
       version_reply("v0.8.26", false, "null")},
      {"bare word differs", UpstreamAnswer::json(200, R"({"dist-tags":{"latest":"nightly"}})"), 200,
       version_reply("nightly", true, "null")},
      {"no tag for the channel", UpstreamAnswer::json(200, R"({"dist-tags":{"beta":"1.0.0-beta.1"}})"), 502,
       R"({"error":"npm dist-tag not found for channel latest"})"},
      {"empty dist-tags", UpstreamAnswer::json(200, R"({"dist-tags":{}})"), 502,
       R"({"error":"npm dist-tag not found for channel latest"})"},
      {"no dist-tags", UpstreamAnswer::json(200, R"({"versions":{}})"), 502,
       R"({"error":"invalid npm registry response: missing field `dist-tags`"})"},
      {"registry 404", UpstreamAnswer::json(404, R"({"error":"Not found"})"), 502,
       R"({"error":"npm registry returned status 404 Not Found"})"},
  };
  std::size_t index = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The answer is copied, since the cases are const.
    registry.push(test.answer);
    auto res = admin_test::call(gw, "GET", "/api/version/check");
    EXPECT_EQ(res.status, test.status);
    EXPECT_EQ(res.body, test.reply);
    // One registry request for each check shows that an earlier result is not reused. With a
    // cached reply the later rows would see the answer of the first.
    ASSERT_EQ(registry.request_count(), index + 1);
    const auto seen = registry.requests()[index];
    EXPECT_EQ(seen.method, "GET");
    // The scope and the name form a single path segment, so the at sign is sent as %40 and the
    // slash between them as %2F.
    EXPECT_EQ(seen.target, "/%40scope%2Fname");
    EXPECT_EQ(seen.header("accept"), std::optional<std::string>("application/json"));
    EXPECT_TRUE(seen.body.empty());
    ++index;
  }
}

TEST(VersionCheckRoute, SilentRegistryEndsWithinTheTimeLimit) {
  FakeUpstream registry;
  ScopedEnv base(kBaseVar, registry.url());
  ScopedEnv name(kNameVar, std::string("plain"));
  // The gateway's wait is made short; the caller allows far more, so the gateway's own limit
  // is what ends each call.
  testkit::GatewayOptions options;
  // Set through the gateway's options, so the test takes about 200 ms for each case.
  options.version_check_timeout = std::chrono::milliseconds(200);
  TestGateway gw(std::move(options));
  // The two cases stop at different stages. The first gets no response at all and fails as a
  // query; the second gets its status and the start of a body, then silence, and fails as an
  // invalid response. The limit must therefore cover reading the body too.
  const struct {
    const char* name;
    UpstreamAnswer answer;
    const char* prefix;
  } cases[] = {
      {"never answers", UpstreamAnswer::none(), "failed to query npm registry: "},
      {"stalls its body", UpstreamAnswer::json(200, R"({"dist-tags":)").then_silence(), "invalid npm registry response: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    registry.push(test.answer);
    auto res = testkit::fetch({.url = gw.url("/api/version/check"), .timeout = std::chrono::milliseconds(10'000)});
    // An empty error means the client got a complete reply and did not run into its own ten-second
    // limit.
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.status, 502);
    auto parsed = util::parse_json(res.body);
    ASSERT_TRUE(parsed) << res.body;
    EXPECT_EQ(parsed->size(), 1u);
    const std::string message = parsed->value("error", "");
    EXPECT_EQ(message.rfind(test.prefix, 0), 0u) << message;
    // The message must say more than the fixed prefix, so the cause has to be appended; its
    // wording is not pinned.
    EXPECT_GT(message.size(), std::string_view(test.prefix).size()) << message;
  }
  EXPECT_EQ(registry.requests()[0].target, "/plain");
}

TEST(VersionCheckRoute, NoRegistryConfiguredSendsNothing) {
  const std::string refused = R"({"error":"failed to query npm registry: no registry base URL configured"})";
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // A build with a default registry has one even when the variable is unset.
    if (!value && !std::string_view(QORA_DEFAULT_REGISTRY_BASE_URL).empty()) continue;
    // Set anew in each round and declared before the gateway, so the variable holds this round's
    // value for the gateway's whole life.
    ScopedEnv base(kBaseVar, value);
    TestGateway gw;
    auto res = admin_test::call(gw, "GET", "/api/version/check");
    // A missing registry setting is answered with the same status and error prefix as a registry
    // that cannot be reached, so callers need to handle only one form of failure.
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, refused);
    EXPECT_EQ(res.header("content-type"), std::optional<std::string>("application/json"));
  }
}

}  // namespace
