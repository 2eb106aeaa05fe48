// The client model routes' front door on the real server: the key check before the body,
// the body limit and JSON refusals, a body too slow to wait for, the client address, the byte
// counters, and what the routes hand to the road; plus the token count and the model list.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/api_keys/store.h"
#include "model_routes_fixture.h"
#include "core/config/codec.h"
#include "server/proxy/intake.h"
#include "server/proxy/road.h"
#include "support/http_client.h"
#include "support/test_gateway.h"

namespace {

using namespace model_routes_test;

TEST_F(ModelRoutes, KeyTextFromAuthorizationOrXApiKey) {
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;  // expected refusal; empty for a request that reached the road
  };
  // The accepted rows show that the Bearer scheme matches in any letter case and that an
  // authorization value without a scheme is taken whole as the key.
  const Case cases[] = {
      {{bearer(all_key)}, 200, ""},
      {{"Authorization: bEaReR " + all_key}, 200, ""},
      {{"Authorization: " + all_key}, 200, ""},
      {{"X-Api-Key: " + all_key}, 200, ""},
      // A usable authorization always wins, whatever its scheme.
      {{"Authorization: Basic x", "X-Api-Key: " + all_key}, 401, key_refusal("invalid_api_key", "Invalid API key provided")},
      // "Bearer" alone is the key text itself.
      {{"Authorization: Bearer"}, 401, key_refusal("invalid_api_key", "Invalid API key provided")},
      // A byte outside visible ASCII makes authorization unusable: x-api-key is used.
      {{"Authorization: Bearer " + all_key + "\xC3\xA9", "X-Api-Key: " + all_key}, 200, ""},
      {{}, 401, key_refusal("invalid_api_key", "API key is required")},
  };
  for (const auto& c : cases) {
    auto res = post("/v1/messages", R"({"model":"m"})", c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers.size();
    if (c.status == 200) {
      // Taking the calls also empties the record, so the count of one holds for this request
      // alone.
      auto calls = take_calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].key.id, all_id);
    } else {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.header("content-type"), "application/json");
    }
  }
  // A road call made by a refused request would show up in the count of the next accepted case.
  // This check covers the refusal that ends the table, which has no such case after it.
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(ModelRoutes, EndpointPermissionsFollowTheEndpointName) {
  const std::string forbidden = key_refusal("endpoint_forbidden", "API key is not authorized for this endpoint");
  for (const char* path : {"/v1/chat/completions", "/openai/v1/responses"}) {
    auto res = post(path, "{}", {bearer(anthropic_key)});
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, forbidden) << path;
  }
  // The model list needs permission for the openai endpoint, so a key limited to anthropic is
  // refused there too.
  EXPECT_EQ(fetch({.url = gw.url("/v1/models"), .headers = {bearer(anthropic_key)}}).status, 403);
  EXPECT_EQ(post("/anthropic/v1/v1/messages", "{}", {bearer(anthropic_key)}).status, 200);
  EXPECT_EQ(post("/v1/messages/count_tokens", "{}", {bearer(anthropic_key)}).status, 200);
  // Two accepted bodies of two bytes each make 4, all under anthropic. The three refused requests
  // left no openai entry, not even one of zero.
  EXPECT_EQ(ingress(gw.state()), (Bytes{4, {{"anthropic", 4}}}));
}

// The key is checked before the body is read: a refusal is sent while the client still owes
// its whole body, and the connection is closed after it.
TEST_F(ModelRoutes, RefusedKeyLeavesTheBodyUnreadAndClosesTheConnection) {
  testkit::RawConnection raw(gw.server().port());
  ASSERT_TRUE(raw.connected());
  // Only 9 of the announced 100000 bytes are sent, and no key. A server that read the body first
  // would wait for the rest instead of answering 401.
  raw.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"model\":");
  bool closed = false;
  // The flag separates a connection the server closed from a read that merely ran out of its 20
  // seconds.
  std::string reply = raw.read_until_close(std::chrono::seconds(20), &closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
  EXPECT_NE(reply.find(key_refusal("invalid_api_key", "API key is required")), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));
}

TEST_F(ModelRoutes, BodyLimitIsReadPerRequest) {
  // The limit is changed on the running gateway by replacing its configuration, so each case shows
  // that the next request picks up the new value. A failed ASSERT_TRUE in here leaves only the
  // lambda, not the test.
  auto set_limit = [&](std::optional<std::uint64_t> limit) {
    auto config = config_snapshot(gw.state());
    config.body_limit = limit;
    ASSERT_TRUE(replace_config(gw.state(), config));
  };
  struct Case {
    std::optional<std::uint64_t> limit;
    std::string body;
    long status;
  };
  // The quotes belong to the body: eight digits make 10 bytes and nine make 11. The same 11 bytes
  // that fail under a limit of 10 pass when no limit is configured. All bodies are valid JSON, so
  // size alone decides the status.
  const Case cases[] = {
      {0, "7", 200},                   // 0 behaves as 1
      {0, "12", 413},
      {10, R"("12345678")", 200},      // exactly the limit
      {10, R"("123456789")", 413},     // one byte more
      {std::nullopt, R"("123456789")", 200},
  };
  std::uint64_t accepted = 0;
  for (const auto& c : cases) {
    set_limit(c.limit);
    auto res = post("/v1/chat/completions", c.body, {bearer(all_key)});
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 413) {
      // This refusal is plain text, unlike the JSON errors for a bad key or a malformed body.
      EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    } else {
      accepted += c.body.size();
    }
  }
  // The accepted bodies add up to 1 + 10 + 11 = 22 bytes; the two refused with 413 add nothing.
  EXPECT_EQ(ingress(gw.state()), (Bytes{accepted, {{"openai", accepted}}}));
  EXPECT_EQ(take_calls().size(), 3u);
}

TEST_F(ModelRoutes, BodiesThatAreNotJsonAreRefusedAndAnyJsonValuePasses) {
  // A hundred thousand open brackets would exhaust the stack of a parser that recurses once per
  // level. The input must end as an ordinary 400.
  const std::string deep(100000, '[');
  for (const std::string& body : {std::string(), std::string("{\"model\":"), deep}) {
    auto res = post("/v1/messages", body, {bearer(all_key)});
    EXPECT_EQ(res.status, 400) << body.substr(0, 20);
    auto reply = util::parse_json(res.body);
    ASSERT_TRUE(reply) << res.body;
    // Only the prefix is fixed; the detail that follows it may differ between the three bodies.
    EXPECT_TRUE(util::get_string(*reply, "error").value_or("").starts_with("invalid JSON body: ")) << res.body;
  }
  // An answer from another route shows that the process survived the deeply nested body.
  EXPECT_EQ(fetch({.url = gw.url("/health")}).status, 200);
  // These bodies were received in full and still count as zero, so bytes are added only once the
  // body has parsed.
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));

  // The route asks for valid JSON, not for an object: an array and a bare string reach the road as
  // they are.
  EXPECT_EQ(post("/v1/messages", "[1]", {bearer(all_key)}).status, 200);
  EXPECT_EQ(post("/v1/messages", R"("text")", {bearer(all_key)}).status, 200);
  auto calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, util::Json::array({1}));
  EXPECT_EQ(calls[1].body, util::Json("text"));
}

// A client that stops sending half-way: the read fails, nothing is counted.
TEST_F(ModelRoutes, ClientHangingUpMidUploadIsNotCounted) {
  testkit::RawConnection raw(gw.server().port());
  ASSERT_TRUE(raw.connected());
  raw.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + all_key +
           "\r\nContent-Length: 100\r\n\r\n{\"model\":");
  // Closing only the sending half tells the server that the body ended after 9 of 100 bytes, while
  // the reply can still be read on the same connection.
  raw.shutdown_write();
  std::string reply = raw.read_until_close(std::chrono::seconds(20));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find(R"({"error":"failed to read request body: )"), std::string::npos) << reply;
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));
  EXPECT_TRUE(take_calls().empty());
}

// The listener's body limits made short enough to wait for.
class SlowBodyModelRoutes : public ModelRoutes {
 protected:
  // The empty first argument leaves the gateway configuration as the base fixture sets it up; only
  // the listener's timing changes.
  SlowBodyModelRoutes()
      : ModelRoutes({}, testkit::TestServerOptions{.body_grace = std::chrono::milliseconds(500),
                                                   .body_idle_timeout = std::chrono::seconds(2)}) {}
};

// A model request whose body is trickled under the least pace gets the platform's 408 and a
// closed connection; the road, which would forward it, is never reached, and nothing is counted.
TEST_F(SlowBodyModelRoutes, BodyTrickledUnderTheLeastPaceNeverReachesTheRoad) {
  testkit::RawConnection raw(gw.server().port());
  ASSERT_TRUE(raw.connected());
  raw.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + all_key +
           "\r\nContent-Length: 100\r\n\r\n");
  std::string reply;
  // The loop sends about one byte every 100 ms, some 10 bytes a second. Each gap stays well below
  // the two-second idle limit, so it is the slow pace that is tested here, not silence. It stops
  // as soon as a reply arrives or a send fails.
  for (char byte : std::string(R"({"model":"m","messages":[]})")) {
    if (!reply.empty() || !raw.send(std::string(1, byte))) break;
    // The awaited text does not occur in any reply, so this call serves as a 100 ms pause that
    // also collects whatever the server has already sent.
    reply += raw.read_until("never sent", std::chrono::milliseconds(100));
  }
  bool closed = false;
  reply += raw.read_until_close(std::chrono::seconds(20), &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("Request Timeout")) << reply;
  // The trickled text is complete JSON of 27 bytes, but the request announced 100, so it must not
  // be handed on as a finished body.
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));
}

TEST_F(ModelRoutes, ClientAddressTable) {
  struct Case {
    std::vector<std::string> headers;
    std::string address;
  };
  const Case cases[] = {
      {{"X-Forwarded-For: 10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
      {{"X-Forwarded-For:  not-an-address ,10.0.0.2", "X-Real-IP: 9.9.9.9"}, "not-an-address"},
      {{"X-Forwarded-For: , 10.0.0.2", "X-Real-IP: 9.9.9.9"}, "9.9.9.9"},
      {{"X-Forwarded-For: , 10.0.0.2"}, "127.0.0.1"},
      {{"X-Real-IP: 8.8.8.8"}, "8.8.8.8"},
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(bearer(all_key));
    ASSERT_EQ(post("/v1/messages", "{}", headers).status, 200);
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].client_address, c.address) << (c.headers.empty() ? "<none>" : c.headers[0]);
  }
}

// Without forwarding headers the peer is the address, printed as Asio prints it: the IPv4
// digits at every width, IPv6 and an IPv4-mapped IPv6 peer.
TEST(ClientAddress, PeerIsPrintedAsAsioPrintsIt) {
  namespace ip = boost::asio::ip;
  const char* peers[] = {"0.0.0.0",  "1.2.3.4",   "9.10.99.100", "127.0.0.1",       "192.168.255.254",
                         "255.255.255.255", "::1", "fe80::1:2",   "::ffff:10.0.0.7", "2001:db8::ff00:42:8329"};
  for (const char* text : peers) {
    const ip::address address = ip::make_address(text);
    const ip::tcp::endpoint peer(address, 4242);
    // The expected text comes from Asio's own to_string, not from the literal, so the test holds
    // whatever form Asio gives to an IPv4-mapped address.
    EXPECT_EQ(road::extract_client_ip({}, peer), address.to_string()) << text;
  }
  // With neither a header nor a peer there is no address at all, which is reported as nullopt and
  // not as an empty string.
  EXPECT_EQ(road::extract_client_ip({}, std::nullopt), std::nullopt);
  util::HeaderMap forwarded;
  forwarded.append("x-real-ip", "8.8.8.8");
  // A forwarding header takes precedence over a known peer.
  EXPECT_EQ(road::extract_client_ip(forwarded, ip::tcp::endpoint(ip::make_address("1.2.3.4"), 1)), "8.8.8.8");
}

TEST_F(ModelRoutes, RoadGetsWhatTheRouteGathered) {
  const std::string body = R"({"model":"gpt-4o","stream":true})";
  // The path has no v1 part and carries a query, so this one request checks the short route, the
  // query text and the headers together.
  auto res = post("/openai/responses?beta=true&x=1", body, {bearer(all_key), "X-Custom: Yes", "User-Agent: t/1"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"stand_in":true})");
  ASSERT_EQ(post("/anthropic/v1/messages", "{}", {"X-Api-Key: " + all_key}).status, 200);
  ASSERT_EQ(post("/v1/chat/completions?", "{}", {bearer(all_key)}).status, 200);

  std::vector<Bytes> seen;
  std::vector<road::RoadRequest> calls;
  {
    std::lock_guard lock(mutex);
    seen = ingress_at_call;
  }
  calls = take_calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& responses = calls[0];
  EXPECT_EQ(responses.endpoint, EndpointRef::openai());
  EXPECT_EQ(responses.client_protocol, ApiProtocol::OpenAiResponses);
  EXPECT_EQ(responses.body, util::Json::parse(body));
  EXPECT_EQ(responses.query, "beta=true&x=1");
  EXPECT_EQ(responses.client_address, "127.0.0.1");
  EXPECT_EQ(responses.key.id, all_id);
  EXPECT_EQ(responses.key.key, all_key);
  // The header was sent as X-Custom and is found under its lower-case name with its value
  // unchanged. The pointer is checked before the next line dereferences it.
  ASSERT_NE(responses.headers.first("x-custom"), nullptr);
  EXPECT_EQ(*responses.headers.first("x-custom"), "Yes");
  EXPECT_EQ(*responses.headers.first("authorization"), "Bearer " + all_key);
  // The body was counted before the road ran.
  EXPECT_EQ(seen[0], (Bytes{body.size(), {{"openai", body.size()}}}));

  EXPECT_EQ(calls[1].endpoint, EndpointRef::anthropic());
  EXPECT_EQ(calls[1].client_protocol, ApiProtocol::Anthropic);
  // A path without a question mark has no query, while the third request's bare "?" gives an empty
  // one. The road can tell the two apart.
  EXPECT_EQ(calls[1].query, std::nullopt);
  EXPECT_EQ(calls[2].client_protocol, ApiProtocol::OpenAiChat);
  EXPECT_EQ(calls[2].query, "");
}

TEST_F(ModelRoutes, ConcurrentOpenAiRequestsAddUpUnderOneEndpoint) {
  const std::string chat = R"({"model":"a","messages":[]})";
  const std::string responses = R"({"model":"b","input":"hello"})";
  std::thread first([&] { EXPECT_EQ(post("/v1/chat/completions", chat, {bearer(all_key)}).status, 200); });
  std::thread second([&] { EXPECT_EQ(post("/v1/responses", responses, {bearer(all_key)}).status, 200); });
  first.join();
  second.join();
  // The two paths use different dialects but share the openai endpoint, so their sizes must meet
  // in one entry. An update lost between the threads would leave the sum short.
  const std::uint64_t both = chat.size() + responses.size();
  EXPECT_EQ(ingress(gw.state()), (Bytes{both, {{"openai", both}}}));
  // The route adds nothing to egress for a reply that the road produced, whereas the token count
  // route counts its own reply.
  EXPECT_EQ(egress(gw.state()), (Bytes{0, {}}));
}

TEST_F(ModelRoutes, TokenCountIsCountedBothWaysUnderAnthropic) {
  const std::string body = R"({"a":"abcd"})";
  auto res = post("/v1/messages/count_tokens", body, {bearer(all_key)});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"input_tokens":2})");
  EXPECT_EQ(res.header("content-type"), "application/json");
  // The body is 12 bytes and the reply 18, and each is added to the total and to the anthropic
  // entry of its own direction.
  EXPECT_EQ(ingress(gw.state()), (Bytes{body.size(), {{"anthropic", body.size()}}}));
  EXPECT_EQ(egress(gw.state()), (Bytes{res.body.size(), {{"anthropic", res.body.size()}}}));

  // Refusals: the key before the body, then the limit; neither counts anything.
  EXPECT_EQ(post("/anthropic/v1/messages/count_tokens", body, {}).status, 401);
  auto config = config_snapshot(gw.state());
  // A limit of 4 is below the 12-byte body, so the next request passes the key check and then
  // fails with 413.
  config.body_limit = 4;
  ASSERT_TRUE(replace_config(gw.state(), config));
  EXPECT_EQ(post("/anthropic/v1/v1/messages/count_tokens", body, {bearer(all_key)}).status, 413);
  // Both totals still equal those of the first request, although two more were answered since.
  EXPECT_EQ(ingress(gw.state()).total, body.size());
  EXPECT_EQ(egress(gw.state()).total, res.body.size());
  // Token counting is answered by the route itself, so even the successful request made no road
  // call.
  EXPECT_TRUE(take_calls().empty());
}

class ModelList : public ModelRoutes {
 protected:
  ModelList()
      : ModelRoutes([](config::GatewayConfig& config) {
          // The text is parsed separately and only its providers and routing are copied over, so
          // everything else in the fixture's configuration stays in place.
          auto parsed = config::parse_config_text(R"({
            "providers": [{"id": "q", "baseUrl": "https://q.test", "defaultModel": "gpt-4o",
                           "models": [{"id": "gpt-4o"}]}],
            "endpointRouting": {"openai": {"modelRoutes": {" fast ": "q:gpt-4o"}},
                                "anthropic": {"modelRoutes": {"hidden": "q:x"}}}})");
          ASSERT_TRUE(parsed);
          config.providers = parsed->providers;
          config.endpoint_routing = parsed->endpoint_routing;
        }) {}
};

TEST_F(ModelList, ListsOpenAiRoutesAndProviderModelsUncounted) {
  for (const char* path : {"/v1/models", "/openai/models", "/openai/v1/models"}) {
    auto res = fetch({.url = gw.url(path), .headers = {bearer(all_key)}});
    ASSERT_EQ(res.status, 200) << path;
    auto reply = util::parse_json(res.body);
    ASSERT_TRUE(reply) << res.body;
    const auto& data = (*reply)["data"];
    // Two entries remain: the openai alias, with the spaces around "fast" trimmed, and gpt-4o,
    // listed once though it is both the default and a listed model. The anthropic route "hidden"
    // does not appear.
    ASSERT_EQ(data.size(), 2u);
    // The creation time is not known in advance, so it is taken from the reply, required to be the
    // same in both entries, and copied into the expected value before the full comparison.
    const auto created = data[0]["created"];
    EXPECT_EQ(data[1]["created"], created);
    util::Json expected = util::Json::parse(R"({"data":[
        {"id":"fast","metadata":{"routes":[{"target":"q:gpt-4o"}]},"object":"model","owned_by":"gateway","permission":[]},
        {"id":"gpt-4o","metadata":{"routes":[{"target":"q:gpt-4o"}]},"object":"model","owned_by":"gateway","permission":[]}],
        "object":"list"})");
    for (auto& entry : expected["data"]) entry["created"] = created;
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_EQ(fetch({.url = gw.url("/v1/models")}).status, 401);
  // Listing models moves no byte counter in either direction, whether the request was answered or
  // refused.
  EXPECT_EQ(ingress(gw.state()), (Bytes{0, {}}));
  EXPECT_EQ(egress(gw.state()), (Bytes{0, {}}));
}

TEST_F(ModelRoutes, OtherMethodsOnModelRoutesGetTheRoutersReply) {
  // This is a GET with a valid key on a route that takes POST, so the 405 is about the method and
  // not the key.
  auto res = fetch({.url = gw.url("/v1/messages"), .headers = {bearer(all_key)}});
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("allow"), "POST");
  EXPECT_EQ(res.body, "");
  // The reverse case: the model list takes GET, so a POST to it is refused the same way.
  EXPECT_EQ(post("/v1/models", "{}", {bearer(all_key)}).status, 405);
}


TEST(ByteCounters, EntriesSaturateAndZeroCreatesNothing) {
  Guarded<CountMap> map;
  road::increment_network_bytes(map, "openai", 0);
  EXPECT_TRUE(map.map.empty());
  road::increment_network_bytes(map, "openai", UINT64_MAX - 1);
  // UINT64_MAX - 1 plus 5 would wrap around to 3; the entry must stop at UINT64_MAX instead.
  road::increment_network_bytes(map, "openai", 5);
  road::increment_network_bytes(map, "team", 3);
  EXPECT_EQ(map.map, (CountMap{{"openai", UINT64_MAX}, {"team", 3}}));
}

// The recorder keeps the counters alive by itself: a relay may finish after its handler and
// every copy of the state are gone.
TEST(ByteCounters, RecorderCountsEgressOfItsEndpointAfterTheStateIsGone) {
  std::optional<AppState> state = make_app_state({});
  // These two handles are taken before the state is destroyed, so the test can still read the
  // counters afterwards.
  auto total = state->network_egress_bytes;
  auto by_endpoint = state->network_egress_by_endpoint;
  road::NetworkByteRecorder recorder(*state, "team");
  // From here on the recorder must hold its own share of the counters, because the state it was
  // built from no longer exists.
  state.reset();
  recorder.record(10);
  // A copied recorder adds to the same counters as the first, so 10 + 0 + 5 gives 15 in both the
  // total and the "team" entry.
  auto copy = recorder;
  copy.record(0);
  copy.record(5);
  EXPECT_EQ(total->load(), 15u);
  EXPECT_EQ(by_endpoint->map, (CountMap{{"team", 15}}));
}

}  // namespace
