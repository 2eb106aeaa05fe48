// Forwarding a routed request with the real outbound client to the fake provider: the URL,
// query, headers, credentials and payload it receives per dialect and authMode, any status
// handed back as it is, and base URLs without an http or https scheme refused before any
// connection.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/runtime.h"
#include "support/fake_upstream.h"
#include "core/provider/provider.h"
#include "server/proxy/send.h"

namespace {

namespace asio = boost::asio;
using testkit::UpstreamAnswer;

// Holds the runtime, the fake provider and the client for one test. forward() makes a full round
// trip: it builds the upstream request, sends it through the real client and collects the reply,
// after which the test inspects what the fake recorded.
class Forwarding : public ::testing::Test {
 protected:
  Forwarding() {
    auto made = http::Client::create(rt.executor(), http::ClientOptions{});
    // A constructor cannot use the ASSERT macros, so a failure is recorded here and client is left
    // empty.
    EXPECT_TRUE(made) << made.error().message;
    if (made) client.emplace(std::move(*made));
  }

  // status holds either the HTTP status or the error that prevented a response. body is the reply
  // text, or the error message if reading it failed after the status had arrived.
  struct Sent {
    util::Result<unsigned> status;
    std::string body;
  };

  Sent forward(const config::ProviderConfig& provider, ApiProtocol target, const util::HeaderMap& client_headers,
               util::Json body, const std::optional<std::string>& query, bool stream,
               const util::HeaderMap& extra = {}) {
    // The coroutine captures by reference, which holds because block_on runs it to its end while
    // the lambda and the arguments of forward() are still alive.
    auto exchange = [&]() -> asio::awaitable<Sent> {
      auto call = road::send_upstream_request(
          provider::build_upstream_request(provider, target, client_headers, extra, std::move(body), "up-model",
                                           query, stream),
          *client);
      auto response = co_await std::move(call);
      // Without a response there is nothing to read, so the error is passed on with an empty body.
      if (!response) co_return Sent{response.error(), {}};
      auto rest = co_await response->read_all();
      co_return Sent{response->status(), rest ? *rest : rest.error().message};
    };
    return rt.block_on(exchange());
  }

  // Puts base_path behind the fake server's own address, so it suits only cases that should reach
  // the fake.
  config::ProviderConfig provider(std::string base_path, std::optional<std::string> type,
                                  std::optional<std::string> auth_mode) {
    config::ProviderConfig p;
    p.id = "p";
    p.base_url = fake.url(base_path);
    p.api_key = "sk-upstream";
    p.type = std::move(type);
    p.auth_mode = std::move(auth_mode);
    return p;
  }

  http::Runtime rt{2};
  testkit::FakeUpstream fake;
  std::optional<http::Client> client;  // dropped before the runtime
};

// Both credentials here are the client's own, so finding either value upstream would mean that it
// leaked through. The other entries are a mix of headers that should be passed on and headers that
// should be dropped.
const util::HeaderMap kClientHeaders{{"Authorization", "Bearer sk-qora-client"},
                                     {"X-Api-Key", "sk-qora-client"},
                                     {"Content-Type", "application/json"},
                                     {"User-Agent", "cli/1"},
                                     {"Host", "gateway.local"},
                                     {"Cookie", "a=b"},
                                     {"anthropic-beta", "tools-1"},
                                     {"OpenAI-Beta", "responses=v1"}};

TEST_F(Forwarding, EachDialectAndAuthModeReachesTheProvider) {
  struct Case {
    std::string base_path;
    std::optional<std::string> type;
    std::optional<std::string> auth_mode;
    ApiProtocol target;
    std::optional<std::string> query;
    bool stream;
    std::string target_line;  // path and query the provider saw
    std::string credential;   // "name: value"
    std::vector<std::string> absent;
    std::string body;
  };
  const Case cases[] = {
      {"/api/anthropic", "anthropic", "apiKey", ApiProtocol::Anthropic, "beta=true", false,
       "/api/anthropic/v1/messages?beta=true", "x-api-key: sk-upstream", {"authorization", "x-auth-token"},
       R"({"max_tokens":16,"messages":[],"model":"up-model"})"},
      {"/v1", std::nullopt, std::nullopt, ApiProtocol::OpenAiChat, std::nullopt, true, "/v1/chat/completions",
       "authorization: Bearer sk-upstream", {"x-api-key", "anthropic-version"},
       R"({"max_tokens":16,"messages":[],"model":"up-model","stream":true})"},
      {"/v1", std::nullopt, "apiKey", ApiProtocol::OpenAiChat, " ?? ", false, "/v1/chat/completions",
       "authorization: Bearer sk-upstream", {"x-api-key", "anthropic-version"},
       R"({"max_tokens":16,"messages":[],"model":"up-model"})"},
      {"/v1/responses/", "openai-responses", "xAuthToken", ApiProtocol::OpenAiResponses, "a=1", true,
       "/v1/responses?a=1", "x-auth-token: sk-upstream", {"authorization", "x-api-key"},
       R"({"max_tokens":16,"messages":[],"model":"up-model","stream":true})"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    fake.push(UpstreamAnswer::json(200, R"({"ok":true})"));
    // The body names client-model, but the provider must see up-model. The expected texts also fix
    // the key order and show a stream field only for streaming cases.
    auto sent = forward(provider(c.base_path, c.type, c.auth_mode), c.target, kClientHeaders,
                        util::Json::parse(R"({"model":"client-model","max_tokens":16,"messages":[]})"), c.query,
                        c.stream);
    ASSERT_TRUE(sent.status) << c.target_line << ": " << sent.status.error().message;
    EXPECT_EQ(*sent.status, 200u);
    EXPECT_EQ(sent.body, R"({"ok":true})");
    auto seen = fake.requests();
    // The fake keeps the requests of earlier cases, so the count has to grow by exactly one each
    // time and the newest is the last.
    ASSERT_EQ(seen.size(), ++index);
    const auto& request = seen.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target_line);
    EXPECT_EQ(request.body, c.body) << c.target_line;
    // Splits the expected header at its separator: in "x-api-key: sk-upstream" colon is 9, so the
    // name is the first 9 characters and the value starts at 11.
    const size_t colon = c.credential.find(": ");
    EXPECT_EQ(request.header(c.credential.substr(0, colon)), c.credential.substr(colon + 2)) << c.target_line;
    // Together with the check above, a total of one means that the expected credential is the only
    // one and is not sent twice.
    EXPECT_EQ(request.header_count("authorization") + request.header_count("x-api-key") +
                  request.header_count("x-auth-token"),
              1u)
        << c.target_line;
    for (const auto& name : c.absent) EXPECT_FALSE(request.header(name)) << c.target_line << " " << name;
    // Never copied from the client: its credentials and transport headers.
    EXPECT_EQ(request.header("cookie"), std::nullopt);
    // The host has to be that of the provider's URL, not the one the client used to reach the
    // gateway.
    EXPECT_NE(request.header("host"), "gateway.local");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "cli/1");
    if (c.target == ApiProtocol::Anthropic) {
      // The client sent no such header, so this value was added while the request was built.
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(request.header("anthropic-beta"), "tools-1");
    } else {
      EXPECT_EQ(request.header("openai-beta"), "responses=v1");
      // Compares two truth values, so the event-stream accept header must be present when
      // streaming and absent when not.
      EXPECT_EQ(request.header("accept") == "text/event-stream", c.stream) << c.target_line;
    }
  }
}

TEST_F(Forwarding, AnyStatusIsHandedBackWithItsBody) {
  fake.push(UpstreamAnswer::openai_error(429, "rate_limit_error", "slow down"));
  auto sent = forward(provider("", std::nullopt, std::nullopt), ApiProtocol::OpenAiChat, {}, util::Json::object(),
                      std::nullopt, false);
  // An error status from the provider still counts as a completed exchange: status holds 429 as a
  // value, not as an error.
  ASSERT_TRUE(sent.status);
  EXPECT_EQ(*sent.status, 429u);
  EXPECT_NE(sent.body.find("slow down"), std::string::npos);
  // The base URL has no path here, so /v1 is added, while a base ending in /v1 in the test above
  // does not get it twice.
  EXPECT_EQ(fake.requests().at(0).target, "/v1/chat/completions");
}

TEST_F(Forwarding, BaseUrlsWithoutHttpSchemeFailBeforeAnyConnection) {
  // This is the address of the live fake, so a request sent there in spite of a bad scheme would
  // show up in its count.
  const std::string host = "127.0.0.1:" + std::to_string(fake.port());
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", R"(unsupported provider URL scheme "file": only http and https are allowed)"},
      {"gopher://" + host, R"(unsupported provider URL scheme "gopher": only http and https are allowed)"},
      {host, "provider URL has no http or https scheme"},
      {"", "provider URL has no http or https scheme"},
  };
  for (const auto& [base, message] : cases) {
    // Built by hand because provider() would put the fake's address in front of the base under
    // test.
    config::ProviderConfig p;
    p.id = "p";
    p.base_url = base;
    auto sent = forward(p, ApiProtocol::OpenAiChat, {}, util::Json::object(), std::nullopt, false);
    ASSERT_FALSE(sent.status) << base;
    EXPECT_EQ(sent.status.error().message, message);
  }
  // The refused cases queued no answer and must have left no request behind, so the accepted one
  // below is the first to be counted.
  EXPECT_EQ(fake.request_count(), 0u);
  // The scheme is compared without regard to case.
  config::ProviderConfig upper;
  upper.id = "p";
  upper.base_url = "HTTP://" + host;
  fake.push(UpstreamAnswer::json(200, "{}"));
  auto sent = forward(upper, ApiProtocol::Anthropic, {}, util::Json::object(), std::nullopt, false);
  ASSERT_TRUE(sent.status) << sent.status.error().message;
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
