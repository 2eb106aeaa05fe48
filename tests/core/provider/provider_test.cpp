// Upstream request construction: dialect preference, URLs, query strings, headers, payload.
#include <gtest/gtest.h>

#include "core/provider/provider.h"

namespace {

using provider::build_headers;

// Checks how a provider's configuration and a client's request combine into an upstream request.
// The dialect is chosen first, since it decides the path appended to the base URL, the header that
// carries the credential and whether a version header is added. The functions are tested one by
// one with tables, and build_upstream_request is then run once to show URL, query and body joined.
// No network or database is used. Most tests start from the minimal provider made here, which has
// no key and no extra headers, and set only the fields they need.
config::ProviderConfig make_provider(std::string base_url = "https://h", std::optional<std::string> type = {}) {
  config::ProviderConfig p;
  p.id = "p";
  p.base_url = std::move(base_url);
  p.type = std::move(type);
  return p;
}

TEST(UpstreamUrl, EndpointTable) {
  struct Case {
    const char* base;
    ApiProtocol dialect;
    const char* url;
  };
  // Trailing slashes are dropped first. A base that already ends in the endpoint path is kept, one
  // that ends in a version segment gets only the rest of the path, and any other gets /v1 as well.
  // So "B/api/paas/v4" gains "/chat/completions", but "B/v1beta" does not count as versioned and
  // gains "/v1/chat/completions".
  const Case cases[] = {
      {"B", ApiProtocol::OpenAiChat, "B/v1/chat/completions"},
      {"B/", ApiProtocol::OpenAiChat, "B/v1/chat/completions"},
      {"B/v1", ApiProtocol::OpenAiChat, "B/v1/chat/completions"},
      {"B/api/paas/v4", ApiProtocol::OpenAiChat, "B/api/paas/v4/chat/completions"},
      {"B/v1/chat/completions", ApiProtocol::OpenAiChat, "B/v1/chat/completions"},
      {"B/chat/completions", ApiProtocol::OpenAiChat, "B/chat/completions"},
      {"B/openai", ApiProtocol::OpenAiChat, "B/openai/v1/chat/completions"},
      {"B/v1beta", ApiProtocol::OpenAiChat, "B/v1beta/v1/chat/completions"},
      {"B", ApiProtocol::OpenAiResponses, "B/v1/responses"},
      {"B/v1", ApiProtocol::OpenAiResponses, "B/v1/responses"},
      {"B/v1/responses/", ApiProtocol::OpenAiResponses, "B/v1/responses"},
      {"B", ApiProtocol::Anthropic, "B/v1/messages"},
      {"B/v1", ApiProtocol::Anthropic, "B/v1/messages"},
      {"B/v1/messages", ApiProtocol::Anthropic, "B/v1/messages"},
      {"B/api/anthropic", ApiProtocol::Anthropic, "B/api/anthropic/v1/messages"},
      {"B/api/anthropic/v1", ApiProtocol::Anthropic, "B/api/anthropic/v1/messages"},
      {"B/proxy", ApiProtocol::Anthropic, "B/proxy/v1/messages"},
      {"B/v2//", ApiProtocol::Anthropic, "B/v2/messages"},
  };
  for (const auto& c : cases) {
    // The common prefix makes real URLs of the rows and keeps the table short; B is only a path
    // segment.
    std::string base = std::string("https://x.test/") + c.base;
    EXPECT_EQ(provider::resolve_endpoint(base, c.dialect), std::string("https://x.test/") + c.url) << c.base;
  }
  // A version segment is a lower-case v followed by digits, several if need be, and may be the
  // entire string. A bare "v" or a capital V does not qualify.
  EXPECT_TRUE(provider::ends_with_version_segment("v10"));
  EXPECT_FALSE(provider::ends_with_version_segment("a/v"));
  EXPECT_FALSE(provider::ends_with_version_segment("a/V1"));
}

TEST(UpstreamUrl, QueryStringTable) {
  // Surrounding spaces and leading question marks are removed before joining. If nothing remains,
  // the URL is left alone, without a dangling "?". A URL that already has a query is extended with
  // "&".
  const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
      {"B/v1/messages", std::nullopt, "B/v1/messages"},
      {"B/v1/messages", "beta=true", "B/v1/messages?beta=true"},
      {"B/v1/messages", "??beta=true ", "B/v1/messages?beta=true"},
      {"B/v1/messages", " ?? ", "B/v1/messages"},
      {"B/v1/messages?k=1", "beta=true", "B/v1/messages?k=1&beta=true"},
  };
  for (const auto& [url, query, expected] : cases) {
    EXPECT_EQ(provider::apply_query_string(url, query), expected) << query.value_or("<none>");
  }
}

TEST(UpstreamDialect, PreferenceOrder) {
  auto anthropic_by_header = make_provider();
  // The name is in mixed case to show that the version header marks a provider as Anthropic
  // however it is written.
  anthropic_by_header.extra_headers["Anthropic-Version"] = "2023-06-01";
  // The trailing slash must not hide the /responses ending from the check.
  auto responses_by_url = make_provider("https://h/v1/responses/");
  struct Case {
    config::ProviderConfig provider;
    ApiProtocol client;
    ApiProtocol upstream;
  };
  // An Anthropic provider, marked by type or header, gets Anthropic requests even from OpenAI
  // clients. A preference for Responses moves an Anthropic client but leaves a chat client on
  // chat. With no hint at all, an Anthropic client is sent as chat.
  const Case cases[] = {
      {make_provider("https://h", "anthropic"), ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
      {anthropic_by_header, ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
      {responses_by_url, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
      {make_provider("https://h", "openai-responses"), ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
      {make_provider(), ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
      // OpenAI clients keep their own dialect whatever the provider prefers.
      {responses_by_url, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat},
      {make_provider(), ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider::upstream_protocol_for(c.provider, c.client), c.upstream) << c.provider.base_url;
  }
}

// Writes the headers in the map's own order, so comparing the text checks order and completeness,
// not just single values.
std::string show(const util::HeaderMap& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + "=" + value + ";";
  return out;
}

TEST(UpstreamHeaders, LaterStepsWinAndCredentialsNeverLeakFromTheClient) {
  auto p = make_provider();
  // The line break in X-Bad makes its value unfit for a header; that entry is dropped and the
  // others still apply.
  p.extra_headers = {{"User-Agent", "provider-ua"}, {"X-Bad", "a\nb"}, {"bad name", "v"}};
  p.api_key = "sk-up";
  // Mixes headers to be forwarded, credentials meant for the gateway, headers tied to the client's
  // own connection, and one name sent twice.
  util::HeaderMap client{{"Authorization", "Bearer client"},
                         {"X-Api-Key", "client-key"},
                         {"Content-Type", "application/json; charset=utf-8"},
                         {"User-Agent", "client-ua"},
                         {"Host", "gateway"},
                         {"Connection", "keep-alive"},
                         {"X-Repeated", "1"},
                         {"X-Repeated", "2"},
                         {"OpenAI-Beta", "assistants=v2"},
                         {"anthropic-beta", "b1"}};
  auto chat = build_headers(p, ApiProtocol::OpenAiChat, client, {}, true);
  EXPECT_EQ(*chat.first("content-type"), "application/json; charset=utf-8");
  // Both the provider and the client set this header; the client's is applied later and wins.
  EXPECT_EQ(*chat.first("user-agent"), "client-ua");
  // Of a repeated header only the last value is kept.
  EXPECT_EQ(*chat.first("x-repeated"), "2");
  // Added because the last argument asks for streaming; the client sent no accept header, and
  // without streaming none appears.
  EXPECT_EQ(*chat.first("accept"), "text/event-stream");
  EXPECT_EQ(*chat.first("openai-beta"), "assistants=v2");
  // The provider's key replaces the client's bearer token, and the client's x-api-key is not
  // forwarded in either form.
  EXPECT_EQ(*chat.first("authorization"), "Bearer sk-up");
  EXPECT_FALSE(chat.contains("x-api-key"));
  EXPECT_FALSE(chat.contains("host"));
  EXPECT_FALSE(chat.contains("connection"));
  EXPECT_FALSE(chat.contains("x-bad"));
  EXPECT_FALSE(build_headers(p, ApiProtocol::OpenAiChat, client, {}, false).contains("accept"));

  // Anthropic target: version from the client, else the provider's extras, else the default.
  auto anthropic = build_headers(p, ApiProtocol::Anthropic, client, {}, false);
  // Neither this client nor the provider's extras name a version, so this is the default.
  EXPECT_EQ(*anthropic.first("anthropic-version"), "2023-06-01");
  EXPECT_EQ(*anthropic.first("anthropic-beta"), "b1");
  util::HeaderMap with_version{{"anthropic-version", "2024-01-01"}};
  EXPECT_EQ(*build_headers(p, ApiProtocol::Anthropic, with_version, {}, false).first("anthropic-version"),
            "2024-01-01");
  auto versioned = make_provider();
  versioned.extra_headers = {{"anthropic-version", "2023-01-01"}};
  EXPECT_EQ(*build_headers(versioned, ApiProtocol::Anthropic, {}, {}, false).first("anthropic-version"),
            "2023-01-01");
  // The extra map is copied too, minus transport headers; the client replaces it.
  util::HeaderMap extra{{"x-extra", "e"}, {"cookie", "c"}, {"user-agent", "extra-ua"}};
  auto merged = build_headers(make_provider(), ApiProtocol::OpenAiChat, {}, extra, false);
  // Content-type is filled in with its default because nobody supplied one. The cookie is gone,
  // and the extra user agent stays since there is no client header to replace it.
  EXPECT_EQ(show(merged), "content-type=application/json;x-extra=e;user-agent=extra-ua;");
}

TEST(UpstreamHeaders, CredentialModes) {
  struct Case {
    std::optional<std::string> auth_mode;
    ApiProtocol target;
    const char* name;
    const char* value;
  };
  // Bearer is the default. "apiKey" changes to x-api-key only for an Anthropic target, and
  // "xAuthToken" uses a header of its own. Modes are matched by exact case, so "ApiKey" falls back
  // to Bearer.
  const Case cases[] = {
      {std::nullopt, ApiProtocol::Anthropic, "authorization", "Bearer k"},
      {"apiKey", ApiProtocol::Anthropic, "x-api-key", "k"},
      {"apiKey", ApiProtocol::OpenAiChat, "authorization", "Bearer k"},
      {"xAuthToken", ApiProtocol::OpenAiResponses, "x-auth-token", "k"},
      {"ApiKey", ApiProtocol::Anthropic, "authorization", "Bearer k"},
  };
  for (const auto& c : cases) {
    auto p = make_provider();
    p.api_key = "k";
    p.auth_mode = c.auth_mode;
    auto headers = build_headers(p, c.target, {}, {}, false);
    ASSERT_TRUE(headers.contains(c.name)) << c.auth_mode.value_or("<none>");
    EXPECT_EQ(*headers.first(c.name), c.value);
  }
  // Without a key, an authorization header among the extras goes through unchanged.
  auto p = make_provider();
  p.extra_headers = {{"Authorization", "Basic abc"}};
  EXPECT_EQ(*build_headers(p, ApiProtocol::OpenAiChat, {}, {}, false).first("authorization"), "Basic abc");
  // A key with a control character is skipped, the request still goes out.
  p.api_key = "bad\nkey";
  // The skipped key must not remove the header from the extras either, so the same value is
  // expected as without a key.
  EXPECT_EQ(*build_headers(p, ApiProtocol::OpenAiChat, {}, {}, false).first("authorization"), "Basic abc");
}

TEST(UpstreamPayload, ModelAndStreamMembers) {
  // For an object the model is always set, replacing a value of any type. The stream member is
  // written when streaming is on or when the client sent one; otherwise it is not added, as in the
  // second row. Values that are not objects pass through unchanged.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {R"({"model":"m","stream":false})", true, R"({"model":"m","stream":true})"},
      {R"({"model":"x"})", false, R"({"model":"m"})"},
      {R"({"model":1,"stream":true})", false, R"({"model":"m","stream":false})"},
      {R"({})", true, R"({"model":"m","stream":true})"},
      {R"([1])", true, R"([1])"},
      {R"("text")", false, R"("text")"},
  };
  for (const auto& [in, stream, out] : cases) {
    EXPECT_EQ(util::dump_json(provider::prepare_proxy_payload(util::Json::parse(in), "m", stream)), out) << in;
  }
  // The base already ends in /v1, so only the endpoint is appended, followed by the query. The
  // model is added after the client's own member, and no stream member appears because streaming
  // is off and the client sent none.
  auto request = provider::build_upstream_request(make_provider("https://h/v1"), ApiProtocol::OpenAiChat, {}, {},
                                                  util::Json::parse(R"({"a":1})"), "m", "x=1", false);
  EXPECT_EQ(request.url, "https://h/v1/chat/completions?x=1");
  EXPECT_EQ(request.body, R"({"a":1,"model":"m"})");
}

}  // namespace
