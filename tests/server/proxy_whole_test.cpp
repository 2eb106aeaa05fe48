// Whole replies and buffered replays on the real server with a fake provider: every dialect
// pair routing makes, relayed whole and replayed from a stream, with what each request leaves
// behind (reply, log row, daily metrics, key usage, stored bodies); the early refusals; the
// compatibility retries; provider errors of every kind; header filtering; payload storage
// and profiler turns; and the request flags the road reads from the body.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "core/api_keys/store.h"
#include "proxy_fixture.h"
#include "support/json_text.h"
#include "core/util/base64.h"

namespace {

using namespace proxy_test;
using testkit::parsed;

enum class Dialect { anthropic, chat, responses };

const char* name_of(Dialect d) {
  switch (d) {
    case Dialect::anthropic: return "anthropic";
    case Dialect::chat: return "chat";
    case Dialect::responses: return "responses";
  }
  return "";
}

// Where a client of the dialect calls the gateway, and the endpoint name it is counted under.
const char* client_path(Dialect d) {
  switch (d) {
    case Dialect::anthropic: return "/v1/messages";
    case Dialect::chat: return "/v1/chat/completions";
    case Dialect::responses: return "/v1/responses";
  }
  return "";
}
const char* endpoint_of(Dialect d) { return d == Dialect::anthropic ? "anthropic" : "openai"; }

// The provider type that makes routing speak the dialect upstream.
const char* provider_type(Dialect d) {
  switch (d) {
    case Dialect::anthropic: return "anthropic";
    case Dialect::chat: return "openai";
    case Dialect::responses: return "openai-responses";
  }
  return "";
}

util::Json request_body(Dialect d, const util::Json& model, const util::Json& stream = false) {
  util::Json body = util::Json::object();
  if (!model.is_null()) body["model"] = model;
  body["stream"] = stream;
  if (d == Dialect::responses) {
    body["input"] = "hi";
  } else {
    body["messages"] = util::Json::array({{{"role", "user"}, {"content", "hi"}}});
  }
  if (d == Dialect::anthropic) body["max_tokens"] = 64;
  return body;
}

// The answer's text in the client's dialect; empty when the reply has another shape.
std::string reply_text(Dialect d, const util::Json& reply) {
  const util::Json* text = nullptr;
  if (d == Dialect::anthropic && reply.value("type", "") == "message") {
    text = util::member(reply.at("content").at(0), "text");
  } else if (d == Dialect::chat && reply.contains("choices")) {
    text = util::member(reply.at("choices").at(0).at("message"), "content");
  } else if (d == Dialect::responses && reply.contains("output")) {
    // Provider replies and converted ones alike hold the text in a "message" item.
    for (const auto& item : reply.at("output")) {
      if (item.value("type", "") == "message") text = util::member(item.at("content").at(0), "text");
    }
  }
  return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
}

UpstreamAnswer whole_answer(Dialect provider) {
  switch (provider) {
    case Dialect::anthropic: return UpstreamAnswer::anthropic_message("Hello", "m-test");
    case Dialect::chat: return UpstreamAnswer::openai_chat("Hello", "m-test");
    case Dialect::responses: return UpstreamAnswer::openai_responses("Hello", "m-test");
  }
  return {};
}

UpstreamAnswer stream_answer(Dialect provider) {
  switch (provider) {
    case Dialect::anthropic: return UpstreamAnswer::sse_file(stream_file("anthropic_hello"), {40, 300});
    case Dialect::chat: return UpstreamAnswer::sse_file(stream_file("chat_hello"), {40, 300});
    case Dialect::responses: return UpstreamAnswer::sse_file(stream_file("responses_hello"), {40, 300});
  }
  return {};
}

std::string upstream_path(Dialect provider) {
  switch (provider) {
    case Dialect::anthropic: return "/v1/messages";
    case Dialect::chat: return "/v1/chat/completions";
    case Dialect::responses: return "/v1/responses";
  }
  return "";
}

std::optional<std::string> text_of(const util::Json& value, const char* key) {
  const util::Json* member = util::member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The gateway's own error body in a client's dialect.
util::Json own_error(Dialect client, const std::string& message) {
  if (client == Dialect::anthropic) {
    return {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}};
  }
  return {{"error", {{"message", message}, {"type", "api_error"}, {"code", nullptr}, {"param", nullptr}}}};
}

// The error message of a reply in either error shape.
std::string error_message(const util::Json& reply) {
  const util::Json* error = util::member(reply, "error");
  if (error == nullptr) return "";
  return text_of(*error, "message").value_or("");
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The key that answers requests made without a key text.
api_keys::ApiKeyListItem wildcard_key(const std::filesystem::path& db) {
  auto keys = api_keys::list_api_keys(db);
  if (keys) {
    for (const auto& key : *keys) {
      if (key.is_wildcard) return key;
    }
  }
  ADD_FAILURE() << "no wildcard key";
  return {};
}

// Compares everything an event says but its id and time.
void expect_event(const events::GatewayEvent& actual, events::GatewayEvent expected) {
  expected.id = actual.id;
  expected.created_at = actual.created_at;
  EXPECT_EQ(util::Json(actual), util::Json(expected));
}

// ---- the seven dialect pairs, whole and replayed ----

struct Pair {
  Dialect client;
  Dialect provider;
};

constexpr Pair kPairs[] = {
    {Dialect::anthropic, Dialect::anthropic}, {Dialect::anthropic, Dialect::chat},
    {Dialect::anthropic, Dialect::responses}, {Dialect::chat, Dialect::chat},
    {Dialect::chat, Dialect::anthropic},      {Dialect::responses, Dialect::responses},
    {Dialect::responses, Dialect::anthropic},
};

TEST(ProxyWhole, EveryDialectPairWholeAndReplayed) {
  int index = 0;
  for (const Pair& pair : kPairs) {
    for (const bool replay : {false, true}) {
      SCOPED_TRACE(std::string(name_of(pair.client)) + " client, " + name_of(pair.provider) + " provider" +
                   (replay ? ", replayed" : ", whole"));
      // Replays are switched on at the provider for half of the cases and at the model for the rest.
      const bool on_model = index++ % 2 == 0;
      ProxyGateway gw([&](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
        auto provider = fake_provider(fake, "up", provider_type(pair.provider), {"m-test"});
        if (replay && on_model) provider.models[0].non_stream_via_stream = true;
        if (replay && !on_model) provider.non_stream_via_stream = true;
        c.providers.push_back(provider);
      });
      const UpstreamAnswer answer = replay ? stream_answer(pair.provider) : whole_answer(pair.provider);
      gw.fake().push(answer);
      const bool cross = pair.client != pair.provider;
      const util::Json body = request_body(pair.client, "m-test");

      auto res = gw.post(client_path(pair.client), body);
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_EQ(reply_text(pair.client, parsed(res.body)), "Hello") << res.body;
      if (!cross && !replay) {
        EXPECT_EQ(res.body, answer.pieces[0]);  // relayed byte for byte
      }

      ASSERT_EQ(gw.fake().request_count(), 1u);
      const auto seen = gw.fake().requests()[0];
      EXPECT_EQ(seen.target, upstream_path(pair.provider));
      const util::Json sent = parsed(seen.body);
      EXPECT_EQ(sent.value("stream", false), replay);
      EXPECT_EQ(sent.value("model", ""), "m-test");

      // A reply that is not streamed is accounted before it is returned.
      const auto logs = all_logs(gw.db());
      ASSERT_EQ(logs.size(), 1u);
      const auto& row = logs[0].row;
      EXPECT_EQ(row.status_code, 200);
      EXPECT_EQ(row.endpoint, endpoint_of(pair.client));
      EXPECT_EQ(row.provider, "up");
      EXPECT_EQ(row.model, "m-test");
      EXPECT_EQ(row.client_model, "m-test");
      EXPECT_FALSE(row.stream);
      EXPECT_EQ(row.input_tokens, 12);
      EXPECT_EQ(row.output_tokens, 7);
      EXPECT_EQ(row.cache_read_tokens, 0);
      EXPECT_TRUE(row.latency_ms);
      EXPECT_FALSE(row.ttft_ms);
      EXPECT_FALSE(row.tpot_ms);
      EXPECT_FALSE(row.error);
      EXPECT_FALSE(row.error_source);
      EXPECT_EQ(row.api_key_id, wildcard_key_id(gw.db()));
      EXPECT_FALSE(row.api_key_value);  // no key text was presented

      ASSERT_TRUE(logs[0].payload);
      const auto& payload = *logs[0].payload;
      ASSERT_TRUE(payload.client_request);
      EXPECT_EQ(parsed(*payload.client_request), body);
      // The request as sent is stored only when it differs from the one received.
      EXPECT_EQ(payload.upstream_request.has_value(), cross || replay);
      EXPECT_EQ(payload.client_response, res.body);
      if (!cross) {
        // The reply is what the provider said (replayed: the one reply its stream adds up
        // to), so it is stored once.
        EXPECT_FALSE(payload.upstream_response);
      } else if (!replay) {
        EXPECT_EQ(payload.upstream_response, answer.pieces[0]);
      } else {
        // The replayed stream is stored as the one reply it adds up to, in the provider's dialect.
        ASSERT_TRUE(payload.upstream_response);
        EXPECT_EQ(reply_text(pair.provider, parsed(*payload.upstream_response)), "Hello");
      }

      {
        // The body sent is egress of the client's endpoint; heads are not counted.
        std::lock_guard lock(gw.state().network_egress_by_endpoint->mutex);
        EXPECT_EQ(gw.state().network_egress_by_endpoint->map[endpoint_of(pair.client)], res.body.size());
      }
      EXPECT_EQ(daily_totals(gw.db(), endpoint_of(pair.client)), (UsageTotals{1, 12, 7}));
      EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())), (UsageTotals{1, 12, 7}));
      EXPECT_TRUE(events_of_type(gw.db(), "provider_proxy_failure").empty());
      EXPECT_TRUE(activity_idle(gw.state()));
    }
  }
}

// ---- early replies ----

TEST(ProxyWhole, KeyAtItsConcurrencyLimitIsRefusedWithoutARow) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "claude", "anthropic", {"claude-test"}));
  });
  const auto& paths = *gw.state().paths;
  auto key = api_keys::create_api_key(paths.db_path, paths.home_dir, "limited", std::nullopt, std::nullopt, 2,
                                      std::nullopt);
  ASSERT_TRUE(key);
  const std::vector<std::string> headers = {"Authorization: Bearer " + key->key, "X-Forwarded-For: 203.0.113.7",
                                            "User-Agent: whole-test/1"};

  // Two requests whose answers the provider holds back: the key is at its limit.
  for (int i = 0; i < 2; ++i) {
    UpstreamAnswer held = UpstreamAnswer::anthropic_message("Hello");
    held.hold_before = 0;
    gw.fake().push(held);
  }
  std::vector<FetchResponse> held_replies(2);
  std::vector<std::thread> clients;
  // Lets the held answers go and waits for their clients, also when an assertion ends the test early.
  struct ReleaseAndJoin {
    testkit::FakeUpstream& fake;
    std::vector<std::thread>& threads;
    void operator()() {
      fake.release();
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
    ~ReleaseAndJoin() { (*this)(); }
  } release_and_join{gw.fake(), clients};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      held_replies[i] = gw.post("/v1/messages", request_body(Dialect::anthropic, "claude-test"), headers);
    });
  }
  ASSERT_TRUE(gw.fake().wait_for_requests(2));
  const std::uint64_t egress_before = gw.state().network_egress_bytes->load();

  auto refused = gw.post("/v1/messages", request_body(Dialect::anthropic, "claude-test"), headers);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(parsed(refused.body),
            (util::Json{{"error",
                         {{"code", "concurrency_limit_exceeded"},
                          {"message", "API key has reached its maximum concurrency limit of 2"}}}}));
  EXPECT_EQ(gw.state().network_egress_bytes->load(), egress_before);  // the refusal is not egress
  EXPECT_EQ(gw.fake().request_count(), 2u);
  {
    std::lock_guard lock(gw.state().active_requests_by_api_key->mutex);
    const auto& by_key = gw.state().active_requests_by_api_key->map;
    ASSERT_TRUE(by_key.contains(key->id));
    EXPECT_EQ(by_key.at(key->id), 2u);  // the refused request was never counted
  }

  const auto events = events_of_type(gw.db(), "api_key_concurrency_rejected");
  ASSERT_EQ(events.size(), 1u);
  expect_event(events[0], {.type = "api_key_concurrency_rejected",
                           .level = "warn",
                           .source = "auth",
                           .title = "API key concurrency limit exceeded",
                           .message = "Request rejected: API key limited exceeded max concurrency of 2",
                           .endpoint = "anthropic",
                           .ip_address = "203.0.113.7",
                           .api_key_id = key->id,
                           .api_key_name = "limited",
                           .api_key_value = std::nullopt,
                           .user_agent = "whole-test/1",
                           .mode = std::nullopt,
                           .details = util::Json{{"currentCount", 2}, {"maxConcurrency", 2}}});

  release_and_join();
  for (const auto& reply : held_replies) EXPECT_EQ(reply.status, 200) << reply.body;

  // Only the two admitted requests have rows; the refused one was never counted as active.
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) {
    EXPECT_EQ(log.row.status_code, 200);
    EXPECT_EQ(log.row.api_key_id, key->id);
    EXPECT_TRUE(log.row.api_key_value);  // the presented key, stored encrypted
    EXPECT_NE(log.row.api_key_value, key->key);
  }
  EXPECT_EQ(key_usage(gw.db(), key->id), (UsageTotals{2, 24, 14}));
  EXPECT_TRUE(activity_idle(gw.state()));
}

TEST(ProxyWhole, ValidationAndRoutingRefusalsLeaveNoRow) {
  // A strict check on the Anthropic endpoint; the OpenAI endpoint is never validated.
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
    c.endpoint_routing["anthropic"].validation = config::EndpointValidationConfig{"anthropic-strict", std::nullopt};
  });
  util::Json no_messages = {{"model", "gpt-test"}, {"max_tokens", 64}};
  auto refused = gw.post("/v1/messages", no_messages);
  EXPECT_EQ(refused.status, 430);
  EXPECT_EQ(refused.body, util::dump_json(util::Json{
                              {"error", {{"code", "invalid_claude_code_request"},
                                         {"message", "messages must be a non-empty array"}}}}));
  {
    std::lock_guard lock(gw.state().network_egress_by_endpoint->mutex);
    EXPECT_EQ(gw.state().network_egress_by_endpoint->map["anthropic"], refused.body.size());
  }
  EXPECT_EQ(gw.fake().request_count(), 0u);
  EXPECT_TRUE(all_logs(gw.db()).empty());
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{}));

  gw.fake().push(UpstreamAnswer::openai_chat("Hello"));
  auto chat = gw.post("/v1/chat/completions", util::Json{{"model", "gpt-test"}, {"messages", util::Json::array()}});
  EXPECT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(all_logs(gw.db()).size(), 1u);

  // Routing fails without providers: the fixed text, no row, no provider call.
  ProxyGateway empty([](config::GatewayConfig&, const testkit::FakeUpstream&) {});
  auto unrouted = empty.post("/v1/messages", request_body(Dialect::anthropic, "claude-test"));
  EXPECT_EQ(unrouted.status, 400);
  EXPECT_EQ(unrouted.body, "{\"error\":{\"message\":\"未配置任何模型提供商，请先在 Web UI 中添加 Provider。\"}}");
  EXPECT_TRUE(all_logs(empty.db()).empty());
  EXPECT_TRUE(activity_idle(empty.state()));
  EXPECT_TRUE(activity_idle(gw.state()));
}

TEST(ProxyWhole, UnreachableProviderIs502WithRowMetricsAndEvent) {
  const std::uint16_t port = closed_port();
  ProxyGateway gw([port](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    auto dead = fake_provider(fake, "dead", "openai", {"gpt-test"});
    dead.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    c.providers.push_back(dead);
  });
  auto res = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"),
                     {"X-Forwarded-For: 203.0.113.8", "User-Agent: whole-test/1"});
  EXPECT_EQ(res.status, 502);
  const util::Json reply = parsed(res.body);
  const std::string text = error_message(reply);
  EXPECT_FALSE(text.empty()) << res.body;
  EXPECT_EQ(reply, (util::Json{{"error", {{"message", text}, {"provider", "dead"}}}}));

  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 502);
  EXPECT_EQ(logs[0].row.error, text);
  EXPECT_EQ(logs[0].row.error_source, "upstream");
  EXPECT_TRUE(logs[0].row.latency_ms);
  EXPECT_FALSE(logs[0].row.input_tokens);
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{1, 0, 0}));
  EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())), (UsageTotals{}));  // no key usage
  ASSERT_TRUE(logs[0].payload);
  EXPECT_FALSE(logs[0].payload->client_response);

  const auto events = events_of_type(gw.db(), "provider_proxy_failure");
  ASSERT_EQ(events.size(), 1u);
  const auto wildcard = wildcard_key(gw.db());
  expect_event(events[0], {.type = "provider_proxy_failure",
                           .level = "error",
                           .source = "proxy",
                           .title = "Provider request failed",
                           .message = text,
                           .endpoint = "anthropic",
                           .ip_address = std::nullopt,
                           .api_key_id = wildcard.id,
                           .api_key_name = wildcard.name,
                           .api_key_value = std::nullopt,
                           .user_agent = "whole-test/1",
                           .mode = std::nullopt,
                           .details = util::Json{{"provider", "dead"}}});
  EXPECT_TRUE(activity_idle(gw.state()));
}

// ---- accounting failures ----

void execute(const std::filesystem::path& db, const std::string& sql) {
  auto connection = storage::open_connection(db);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch(sql));
}

TEST(ProxyWhole, AccountingThatCannotBeWrittenNeverChangesTheReply) {
  const std::uint16_t port = closed_port();
  ProxyGateway gw([port](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
    auto dead = fake_provider(fake, "dead", "openai", {"gpt-dead"});
    dead.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    c.providers.push_back(dead);
  });
  const int64_t wildcard = wildcard_key_id(gw.db());

  // No row can be inserted: the reply is the usual one, nothing of the request is accounted,
  // and events are still recorded.
  execute(gw.db(), "CREATE TRIGGER no_rows BEFORE INSERT ON request_logs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  gw.fake().push(UpstreamAnswer::openai_chat("Hello"));
  auto answered = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(reply_text(Dialect::anthropic, parsed(answered.body)), "Hello");
  auto unreachable = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-dead"));
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(parsed(unreachable.body)["error"].value("provider", ""), "dead");
  EXPECT_TRUE(all_logs(gw.db()).empty());
  EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM request_payloads"), 0);
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{}));
  EXPECT_EQ(key_usage(gw.db(), wildcard), (UsageTotals{}));
  EXPECT_EQ(events_of_type(gw.db(), "provider_proxy_failure").size(), 1u);
  EXPECT_TRUE(activity_idle(gw.state()));

  // A row that cannot be completed: the reply is unchanged and the later writes still run.
  // The provider answers only once the row is in, so that the completion is an update of it
  // (one landing in the insert's batch is written with the insert).
  execute(gw.db(), "DROP TRIGGER no_rows; CREATE TRIGGER no_updates BEFORE UPDATE ON request_logs BEGIN "
                   "SELECT RAISE(ABORT, 'refused'); END;");
  UpstreamAnswer held = UpstreamAnswer::openai_chat("Hello");
  held.hold_before = 0;
  gw.fake().push(held);
  std::thread release([&] {
    testkit::wait_until([&] { return sql_number(gw.db(), "SELECT COUNT(*) FROM request_logs") == 1; });
    gw.fake().release();
  });
  auto second = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  release.join();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(reply_text(Dialect::anthropic, parsed(second.body)), "Hello");
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_FALSE(logs[0].row.status_code);
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{1, 12, 7}));
  EXPECT_EQ(key_usage(gw.db(), wildcard), (UsageTotals{1, 12, 7}));
  ASSERT_TRUE(logs[0].payload);
  EXPECT_EQ(logs[0].payload->client_response, second.body);
}

// ---- compatibility retries ----

util::Json request_with_tools() {
  util::Json body = request_body(Dialect::anthropic, "gpt-test");
  body["tools"] = util::Json::array({{{"name", "get_weather"},
                                      {"description", "Weather of a city"},
                                      {"input_schema",
                                       {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}});
  body["tool_choice"] = {{"type", "auto"}};
  return body;
}

// A Chat provider behind the Anthropic endpoint, which retries refused requests in simpler forms.
void chat_with_compatibility(config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
  c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  c.endpoint_routing["anthropic"].compatibility = config::EndpointCompatibilityConfig{true};
}

TEST(ProxyWhole, RetryWithoutToolChoiceIsLearnedAndReused) {
  ProxyGateway gw(chat_with_compatibility);
  // A provider that refuses tool_choice.
  gw.fake().set_responder([](const testkit::UpstreamRequest& request) {
    if (parsed(request.body).contains("tool_choice")) {
      return UpstreamAnswer::openai_error(400, "invalid_request_error", "tool_choice is not supported");
    }
    return UpstreamAnswer::openai_chat("Hello");
  });
  const std::vector<std::string> headers = {"X-Forwarded-For: 203.0.113.9", "User-Agent: whole-test/1"};

  auto first = gw.post("/v1/messages", request_with_tools(), headers);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(reply_text(Dialect::anthropic, parsed(first.body)), "Hello");
  auto seen = gw.fake().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(parsed(seen[0].body).contains("tool_choice"));
  EXPECT_FALSE(parsed(seen[1].body).contains("tool_choice"));
  EXPECT_TRUE(parsed(seen[1].body).contains("tools"));

  const auto events = events_of_type(gw.db(), "openai_compatibility_mode_learned");
  ASSERT_EQ(events.size(), 1u);
  const auto wildcard = wildcard_key(gw.db());
  expect_event(events[0],
               {.type = "openai_compatibility_mode_learned",
                .level = "info",
                .source = "proxy",
                .title = "OpenAI compatibility mode learned",
                .message = "Provider chat accepted openai-chat requests after retrying in "
                           "strip-metadata-tool-choice mode",
                .endpoint = "anthropic",
                .ip_address = "203.0.113.9",
                .api_key_id = wildcard.id,
                .api_key_name = wildcard.name,
                .api_key_value = std::nullopt,
                .user_agent = "whole-test/1",
                .mode = "strip-metadata-tool-choice",
                .details = util::Json{{"model", "gpt-test"},
                                      {"provider", "chat"},
                                      {"requestProtocol", "anthropic"},
                                      {"targetProtocol", "openai-chat"}}});

  // The row is the winner's: its body is the one stored as sent.
  auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  EXPECT_FALSE(logs[0].row.error_source);
  ASSERT_TRUE(logs[0].payload && logs[0].payload->upstream_request);
  EXPECT_EQ(parsed(*logs[0].payload->upstream_request), parsed(seen[1].body));

  // The next request starts in the learned mode: one call, no new event.
  auto second = gw.post("/v1/messages", request_with_tools(), headers);
  ASSERT_EQ(second.status, 200) << second.body;
  seen = gw.fake().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(parsed(seen[2].body).contains("tool_choice"));
  EXPECT_EQ(events_of_type(gw.db(), "openai_compatibility_mode_learned").size(), 1u);
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{2, 24, 14}));
}

TEST(ProxyWhole, WhenEveryRetryFailsTheClientGetsTheFirstAnswer) {
  ProxyGateway gw(chat_with_compatibility);
  auto calls = std::make_shared<std::atomic<int>>(0);
  gw.fake().set_responder([calls](const testkit::UpstreamRequest&) {
    const int n = calls->fetch_add(1);
    return UpstreamAnswer::openai_error(n == 0 ? 400 : 422, "invalid_request_error", "refusal " + std::to_string(n));
  });
  auto res = gw.post("/v1/messages", request_with_tools());
  EXPECT_EQ(res.status, 400);
  const util::Json reply = parsed(res.body);
  EXPECT_EQ(reply.value("type", ""), "error");
  EXPECT_EQ(error_message(reply), "refusal 0");
  EXPECT_GE(gw.fake().request_count(), 2u);  // the simpler bodies were tried

  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 400);
  EXPECT_EQ(logs[0].row.error_source, "upstream");
  EXPECT_FALSE(logs[0].row.error);
  // Nothing records the retries: the stored request is the first one, with its tool_choice.
  ASSERT_TRUE(logs[0].payload && logs[0].payload->upstream_request);
  EXPECT_TRUE(parsed(*logs[0].payload->upstream_request).contains("tool_choice"));
  EXPECT_TRUE(events_of_type(gw.db(), "openai_compatibility_mode_learned").empty());
}

// The configuration saved while a request waits on its provider: the request's retry still
// goes out with the provider settings it was planned with, and the next request is planned
// with the saved ones.
TEST(ProxyWhole, ARetryGoesOutWithTheProviderTheRequestWasPlannedWith) {
  ProxyGateway gw(chat_with_compatibility);
  AppState& state = gw.state();
  auto calls = std::make_shared<std::atomic<int>>(0);
  gw.fake().set_responder([calls, &state](const testkit::UpstreamRequest& request) {
    if (calls->fetch_add(1) == 0) {
      config::GatewayConfig saved = config_snapshot(state);
      config::ProviderConfig& chat = saved.providers.front();
      chat.api_key = "sk-saved-while-waiting";
      chat.label = "Chat provider, saved while a request waited on it";
      chat.models.push_back(config::ProviderModelConfig{"gpt-added-while-waiting", std::nullopt, std::nullopt});
      EXPECT_TRUE(replace_config(state, std::move(saved)));
    }
    if (parsed(request.body).contains("tool_choice")) {
      return UpstreamAnswer::openai_error(400, "invalid_request_error", "tool_choice is not supported");
    }
    return UpstreamAnswer::openai_chat("Hello");
  });

  auto first = gw.post("/v1/messages", request_with_tools());
  ASSERT_EQ(first.status, 200) << first.body;
  auto seen = gw.fake().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-upstream");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-upstream");
  EXPECT_FALSE(parsed(seen[1].body).contains("tool_choice"));

  auto second = gw.post("/v1/messages", request_with_tools());
  ASSERT_EQ(second.status, 200) << second.body;
  seen = gw.fake().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("authorization"), "Bearer sk-saved-while-waiting");
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) EXPECT_EQ(log.row.provider, "chat");
}

// ---- provider errors ----

TEST(ProxyWhole, RefusedStreamingRequestIsRelayedWholeAndAccountedFirst) {
  struct Case {
    Dialect provider;
    UpstreamAnswer answer;
  };
  const Case cases[] = {
      {Dialect::anthropic, UpstreamAnswer::anthropic_error(429, "rate_limit_error", "slow down")},
      {Dialect::chat, UpstreamAnswer::openai_error(429, "rate_limit_exceeded", "slow down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.provider));
    ProxyGateway gw([&](config::GatewayConfig& config, const testkit::FakeUpstream& fake) {
      config.providers.push_back(fake_provider(fake, "up", provider_type(c.provider), {"m-test"}));
    });
    gw.fake().push(c.answer);
    auto res = gw.post("/v1/messages", request_body(Dialect::anthropic, "m-test", true));
    // The request stopped counting before its reply was sent, and its row was completed.
    EXPECT_TRUE(activity_idle(gw.state()));
    const auto logs = all_logs(gw.db());

    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header("content-type"), "application/json");
    const util::Json reply = parsed(res.body);
    EXPECT_EQ(reply.value("type", ""), "error");
    EXPECT_EQ(error_message(reply), "slow down");
    if (c.provider == Dialect::anthropic) {
      EXPECT_EQ(res.body, c.answer.pieces[0]);
    }

    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, 429);
    EXPECT_EQ(logs[0].row.error_source, "upstream");
    EXPECT_FALSE(logs[0].row.error);
    EXPECT_TRUE(logs[0].row.stream);
    EXPECT_FALSE(logs[0].row.ttft_ms);
    ASSERT_TRUE(logs[0].payload);
    EXPECT_EQ(logs[0].payload->client_response, res.body);
    EXPECT_EQ(daily_totals(gw.db(), "anthropic").requests, 1);
    EXPECT_EQ(key_usage(gw.db(), wildcard_key_id(gw.db())).requests, 1);
  }
}

TEST(ProxyWhole, ProviderErrorPageOrBrokenSuccess) {
  const std::string page = "<html>\n  <body><h1>Bad   gateway</h1></body>\n</html>\n";
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  });

  // An error page becomes an error of the client's dialect with the provider's status.
  gw.fake().push(UpstreamAnswer::html(500, page));
  auto error_page = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  EXPECT_EQ(error_page.status, 500);
  const std::string message =
      "upstream returned non-JSON error (status 500, content-type text/html; charset=utf-8): "
      "<html> <body><h1>Bad gateway</h1></body> </html>";
  EXPECT_EQ(parsed(error_page.body), own_error(Dialect::anthropic, message));
  auto fallbacks = events_of_type(gw.db(), "non_json_upstream_error_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  ASSERT_TRUE(fallbacks[0].details && fallbacks[0].details->contains("decodeError"));
  expect_event(fallbacks[0], {.type = "non_json_upstream_error_fallback",
                              .level = "warn",
                              .source = "proxy",
                              .title = "Non-JSON upstream error fallback",
                              .message = message,
                              .endpoint = "anthropic",
                              .ip_address = std::nullopt,
                              .api_key_id = std::nullopt,
                              .api_key_name = std::nullopt,
                              .api_key_value = std::nullopt,
                              .user_agent = std::nullopt,
                              .mode = std::nullopt,
                              .details = util::Json{{"provider", "chat"},
                                                    {"status", 500},
                                                    {"contentType", "text/html; charset=utf-8"},
                                                    {"decodeError", fallbacks[0].details->at("decodeError")},
                                                    {"requestProtocol", "anthropic"},
                                                    {"targetProtocol", "openai-chat"}}});

  // The same page as a success cannot be converted: 502, and no event.
  gw.fake().push(UpstreamAnswer::html(200, page));
  auto broken = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  EXPECT_EQ(broken.status, 502);
  const util::Json reply = parsed(broken.body);
  EXPECT_EQ(reply.value("type", ""), "error");
  EXPECT_EQ(reply["error"].value("type", ""), "api_error");
  EXPECT_TRUE(error_message(reply).starts_with("failed to decode upstream JSON: ")) << broken.body;
  EXPECT_EQ(events_of_type(gw.db(), "non_json_upstream_error_fallback").size(), 1u);

  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].row.status_code, 500);
  EXPECT_EQ(logs[0].row.error_source, "upstream");
  ASSERT_TRUE(logs[0].payload);
  EXPECT_EQ(logs[0].payload->upstream_response, page);
  EXPECT_EQ(logs[0].payload->client_response, error_page.body);
  // The success that could not be decoded is logged as the 502 the client got.
  EXPECT_EQ(logs[1].row.status_code, 502);
  EXPECT_EQ(logs[1].row.error_source, "upstream");
  EXPECT_FALSE(logs[1].row.error);
  EXPECT_EQ(daily_totals(gw.db(), "anthropic"), (UsageTotals{2, 0, 0}));
}

TEST(ProxyWhole, ErrorEventInsideASuccessfulStream) {
  const std::string stream =
      "data: {\"error\":{\"message\":\"Rate limit reached for requests\",\"type\":\"requests\","
      "\"code\":\"rate_limit_exceeded\"}}\n\ndata: [DONE]\n\n";
  struct Case {
    Dialect client;
    bool replay;
  };
  for (const Case c : {Case{Dialect::anthropic, false}, Case{Dialect::anthropic, true}, Case{Dialect::chat, true}}) {
    SCOPED_TRACE(std::string(name_of(c.client)) + (c.replay ? " replayed" : " whole"));
    ProxyGateway gw([&](config::GatewayConfig& config, const testkit::FakeUpstream& fake) {
      auto provider = fake_provider(fake, "chat", "openai", {"gpt-test"});
      provider.non_stream_via_stream = c.replay;
      config.providers.push_back(provider);
    });
    gw.fake().push(c.replay ? UpstreamAnswer::sse(stream) : UpstreamAnswer::text(200, stream, "text/event-stream"));
    auto res = gw.post(client_path(c.client), request_body(c.client, "gpt-test"));
    EXPECT_EQ(res.status, 429);  // "rate limit" in the message
    const util::Json reply = parsed(res.body);
    EXPECT_EQ(error_message(reply), "Rate limit reached for requests");
    if (c.client == Dialect::anthropic) {
      EXPECT_EQ(reply.value("type", ""), "error");
    } else {
      EXPECT_EQ(reply["error"].value("code", ""), "rate_limit_exceeded");
    }
    const auto logs = all_logs(gw.db());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.input_tokens, 0);
    EXPECT_EQ(logs[0].row.output_tokens, 0);
    // Whole or replayed, the row shows the error the client got, with the provider's message.
    EXPECT_EQ(logs[0].row.status_code, 429);
    EXPECT_EQ(logs[0].row.error_source, "upstream");
    EXPECT_EQ(logs[0].row.error, "Rate limit reached for requests");
  }
}

TEST(ProxyWhole, EmptyStreamOnReplayIs502InTheClientsShape) {
  for (const Dialect client : {Dialect::anthropic, Dialect::chat}) {
    SCOPED_TRACE(name_of(client));
    ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
      auto provider = fake_provider(fake, "chat", "openai", {"gpt-test"});
      provider.non_stream_via_stream = true;
      c.providers.push_back(provider);
    });
    gw.fake().push(UpstreamAnswer::sse(""));
    auto res = gw.post(client_path(client), request_body(client, "gpt-test"));
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(parsed(res.body), own_error(client, "failed to materialize upstream streaming response"));
    const auto logs = all_logs(gw.db());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, 502);
    EXPECT_EQ(logs[0].row.error_source, "upstream");
    EXPECT_FALSE(logs[0].row.error);
    EXPECT_EQ(logs[0].row.input_tokens, 0);
    EXPECT_EQ(daily_totals(gw.db(), endpoint_of(client)), (UsageTotals{1, 0, 0}));
  }
}

// ---- headers ----

// The reply's header values by name, without the ones the gateway's own server writes.
std::multimap<std::string, std::string> relayed_headers(const FetchResponse& res) {
  static const std::set<std::string> framing = {"content-length", "date", "server", "keep-alive"};
  std::multimap<std::string, std::string> out;
  for (const auto& [name, value] : res.headers) {
    if (!framing.contains(name)) out.emplace(name, value);
  }
  return out;
}

TEST(ProxyWhole, WholeRepliesFilterProviderHeadersValueByValue) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  });
  auto with_headers = [](UpstreamAnswer answer) {
    return answer.header("Set-Cookie", "a=1")
        .header("X-Trace", "one")
        .header("Set-Cookie", "b=2")
        .header("X-Trace", "two")
        .header("x-request-id", "r-1")
        .header("x-request-idx", "no")
        .header("openai-processing-ms", "12")
        .header("openai-processing-msx", "no")
        .header("x-ratelimit-remaining-requests", "9")
        .header("anthropic-ratelimit-tokens-limit", "5")
        .header("retry-after", "3")
        .header("request-id", "q-1");
  };

  // Same dialect: every header but the hop-by-hop ones and cookies, repeated ones all kept.
  // The provider sends it chunked: its transfer-encoding must not reach the client.
  UpstreamAnswer chunked = with_headers(UpstreamAnswer::openai_chat("Hello"));
  chunked.chunked = true;
  gw.fake().push(chunked);
  auto same = gw.post("/v1/chat/completions", request_body(Dialect::chat, "gpt-test"));
  ASSERT_EQ(same.status, 200);
  auto headers = relayed_headers(same);
  EXPECT_EQ(headers.count("set-cookie"), 0u);
  auto traces = headers.equal_range("x-trace");
  std::vector<std::string> trace_values;
  for (auto it = traces.first; it != traces.second; ++it) trace_values.push_back(it->second);
  EXPECT_EQ(trace_values, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(headers.count("x-request-idx"), 1u);
  EXPECT_EQ(headers.count("content-type"), 1u);
  EXPECT_EQ(headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(same.header("content-length"), std::to_string(same.body.size()));
  EXPECT_EQ(same.body, chunked.pieces[0]);

  // Converted: the content type and the observability headers only.
  gw.fake().push(with_headers(UpstreamAnswer::openai_chat("Hello")));
  auto converted = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  ASSERT_EQ(converted.status, 200);
  const std::multimap<std::string, std::string> expected = {
      {"content-type", "application/json"}, {"x-request-id", "r-1"}, {"openai-processing-ms", "12"},
      {"x-ratelimit-remaining-requests", "9"}, {"anthropic-ratelimit-tokens-limit", "5"}, {"retry-after", "3"},
      {"request-id", "q-1"}};
  EXPECT_EQ(relayed_headers(converted), expected);
}

TEST(ProxyWhole, WholeRepliesOverHttp2) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
  });
  // Headers that mean nothing on HTTP/2 must not break the reply.
  const UpstreamAnswer answer =
      UpstreamAnswer::openai_chat("Hello").header("Keep-Alive", "timeout=5").header("X-Trace", "one");
  gw.fake().push(answer);
  auto same = gw.post("/v1/chat/completions", request_body(Dialect::chat, "gpt-test"), {}, true);
  EXPECT_EQ(same.http_version, 2);
  ASSERT_EQ(same.status, 200) << same.error;
  EXPECT_EQ(same.body, answer.pieces[0]);
  EXPECT_EQ(same.header("x-trace"), "one");
  gw.fake().push(answer);
  auto converted = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"), {}, true);
  ASSERT_EQ(converted.status, 200) << converted.error;
  EXPECT_EQ(reply_text(Dialect::anthropic, parsed(converted.body)), "Hello");
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  EXPECT_EQ(logs[1].row.status_code, 200);
}

// ---- payloads and the profiler ----

TEST(ProxyWhole, PayloadStorageAndProfilerTurns) {
  struct Case {
    const char* name;
    std::optional<bool> store_request;  // the three switches as configured
    std::optional<bool> store_response;
    std::optional<bool> store_all;
    bool profiler;
    bool session;
  };
  const Case cases[] = {
      {"stored, profiled", true, true, std::nullopt, true, true},
      {"responses not stored, profiled", true, false, std::nullopt, true, true},
      {"requests not stored, profiled", false, true, std::nullopt, true, true},
      {"nothing stored by the general switch, profiled", std::nullopt, std::nullopt, false, true, true},
      {"stored, profiler on without a session", true, true, std::nullopt, true, false},
      {"stored, profiler off", true, true, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw([&](config::GatewayConfig& config, const testkit::FakeUpstream& fake) {
      config.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
      config.store_request_payloads = c.store_request;
      config.store_response_payloads = c.store_response;
      config.store_payloads = c.store_all;
    });
    const bool requests = c.store_request.value_or(c.store_all.value_or(true));
    const bool responses = c.store_response.value_or(c.store_all.value_or(true));
    if (c.profiler) {
      auto started = testkit::fetch({.url = gw.gateway().url("/api/profiler/start"), .method = "POST"});
      ASSERT_EQ(started.status, 200) << started.body;
    }
    gw.fake().push(UpstreamAnswer::openai_chat("Hello"));
    std::vector<std::string> headers;
    if (c.session) headers.push_back("X-Session-Id: sess-1");
    auto res = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"), headers);
    ASSERT_EQ(res.status, 200);

    const auto logs = all_logs(gw.db());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, 200);
    EXPECT_EQ(logs[0].row.session_id, c.session ? std::optional<std::string>("sess-1") : std::nullopt);
    ASSERT_EQ(logs[0].payload.has_value(), requests || responses);
    if (logs[0].payload) {
      EXPECT_EQ(logs[0].payload->client_request.has_value(), requests);
      EXPECT_EQ(logs[0].payload->upstream_request.has_value(), requests);
      EXPECT_EQ(logs[0].payload->client_response.has_value(), responses);
      EXPECT_EQ(logs[0].payload->upstream_response.has_value(), responses);
    }

    const bool turn = c.profiler && c.session;
    EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM profiler_records"), turn ? 1 : 0);
    if (!turn) continue;
    const std::string record = " FROM profiler_records LIMIT 1";
    EXPECT_EQ(sql_number(gw.db(), "SELECT log_id" + record), logs[0].row.id);
    EXPECT_EQ(sql_number(gw.db(), "SELECT COUNT(*) FROM profiler_sessions WHERE id='session_" +
                                      util::base64url_encode_nopad("sess-1") + "' AND session_id='sess-1'"),
              1);
    EXPECT_EQ(sql_number(gw.db(), "SELECT status_code" + record), 200);
    EXPECT_EQ(sql_number(gw.db(), "SELECT input_tokens" + record), 12);
    EXPECT_EQ(sql_number(gw.db(), "SELECT output_tokens" + record), 7);
    EXPECT_EQ(sql_number(gw.db(), "SELECT stream" + record), 0);
    EXPECT_EQ(sql_number(gw.db(), "SELECT ttft_ms IS NULL AND error IS NULL" + record), 1);
    EXPECT_EQ(sql_number(gw.db(), "SELECT client_request IS NOT NULL" + record), requests ? 1 : 0);
    EXPECT_EQ(sql_number(gw.db(), "SELECT client_response IS NOT NULL" + record), responses ? 1 : 0);
  }
}

// ---- the auto-mode classifier ----

TEST(ProxyWhole, ClassifierLosesItsThinkingOnlyWhenReplayed) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    auto provider = fake_provider(fake, "claude", "anthropic", {"claude-test", "claude-replayed"});
    provider.models[1].non_stream_via_stream = true;
    c.providers.push_back(provider);
  });
  auto classifier_request = [](const char* model) {
    util::Json body = request_body(Dialect::anthropic, model);
    body["thinking"] = {{"type", "disabled"}};
    body["stop_sequences"] = util::Json::array({"</block>"});
    body["system"] = "You are a security monitor for autonomous AI coding agents.";
    return body;
  };
  const util::Json thinking = {{"type", "thinking"}, {"thinking", "Hmm."}, {"signature", "sig"}};
  const util::Json message = {{"id", "msg_c1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-test"},
                              {"content",
                               util::Json::array({thinking, {{"type", "text"}, {"text", "<block>no</block>"}}})},
                              {"stop_reason", "end_turn"},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  const std::string stream = testkit::read_file(stream_file("anthropic_thinking_then_text"));

  auto block_types = [](const util::Json& reply) {
    std::vector<std::string> types;
    for (const auto& block : reply.at("content")) types.push_back(block.value("type", ""));
    return types;
  };
  gw.fake().push(UpstreamAnswer::json(200, message.dump()));
  auto whole = gw.post("/v1/messages", classifier_request("claude-test"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(block_types(parsed(whole.body)), (std::vector<std::string>{"thinking", "text"}));

  gw.fake().push(UpstreamAnswer::sse(stream));
  auto replayed = gw.post("/v1/messages", classifier_request("claude-replayed"));
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(block_types(parsed(replayed.body)), (std::vector<std::string>{"text"}));
  // The provider's side is stored as it came, thinking included.
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_TRUE(logs[1].payload && logs[1].payload->upstream_response);
  EXPECT_EQ(block_types(parsed(*logs[1].payload->upstream_response)),
            (std::vector<std::string>{"thinking", "text"}));
  EXPECT_EQ(logs[1].payload->client_response, replayed.body);
}

// ---- request flags ----

TEST(ProxyWhole, RequestedModelIsLoggedAsSent) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "chat", "openai", {"gpt-test"}));
    c.endpoint_routing["anthropic"].defaults.completion = "chat:gpt-test";
  });
  gw.fake().set_default(UpstreamAnswer::openai_chat("Hello"));
  ASSERT_EQ(gw.post("/v1/messages", request_body(Dialect::anthropic, "")).status, 200);
  ASSERT_EQ(gw.post("/v1/messages", request_body(Dialect::anthropic, nullptr)).status, 200);
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].row.client_model, std::optional<std::string>(""));
  EXPECT_EQ(logs[1].row.client_model, std::nullopt);
  EXPECT_EQ(logs[0].row.model, "gpt-test");
  EXPECT_EQ(logs[1].row.model, "gpt-test");
}

TEST(ProxyWhole, ThinkingFlagPicksTheReasoningDefault) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "think", "anthropic", {"think-model"}));
    c.providers.push_back(fake_provider(fake, "plain", "anthropic", {"plain-model"}));
    c.endpoint_routing["anthropic"].defaults.reasoning = "think:think-model";
    c.endpoint_routing["anthropic"].defaults.completion = "plain:plain-model";
  });
  gw.fake().set_default(UpstreamAnswer::anthropic_message("Hello"));
  // The odd `thinking` values are there for the routing choice; a real provider would refuse
  // most of them, so the fake takes every body here.
  gw.fake().set_strict(false);
  struct Case {
    util::Json thinking;
    const char* provider;
  };
  const Case cases[] = {
      {util::Json{{"type", "disabled"}}, "think"}, {util::Json::object(), "plain"}, {"  ", "plain"}, {"on", "think"},
      {true, "think"},                   {false, "plain"},                {nullptr, "plain"}, {1, "plain"},
  };
  for (const auto& c : cases) {
    util::Json body = request_body(Dialect::anthropic, "no-such-model");
    body["thinking"] = c.thinking;
    auto res = gw.post("/v1/messages", body);
    ASSERT_EQ(res.status, 200) << c.thinking.dump();
    EXPECT_EQ(all_logs(gw.db()).back().row.provider, c.provider) << c.thinking.dump();
  }
}

TEST(ProxyWhole, OnlyABooleanTrueAsksForAStream) {
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    auto provider = fake_provider(fake, "chat", "openai", {"gpt-test"});
    provider.non_stream_via_stream = true;
    provider.models[0].non_stream_via_stream = false;  // the model entry wins for this model
    provider.models.push_back(config::ProviderModelConfig{"gpt-replayed", std::nullopt, std::nullopt});
    c.providers.push_back(provider);
  });
  // "true" as a string is no stream request; the provider's setting still streams upstream.
  gw.fake().push(UpstreamAnswer::sse_file(stream_file("chat_hello")));
  auto replayed = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-replayed", "true"));
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(reply_text(Dialect::anthropic, parsed(replayed.body)), "Hello");
  gw.fake().push(UpstreamAnswer::openai_chat("Hello"));
  auto whole = gw.post("/v1/messages", request_body(Dialect::anthropic, "gpt-test"));
  ASSERT_EQ(whole.status, 200) << whole.body;

  const auto seen = gw.fake().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(parsed(seen[0].body).value("stream", false), true);
  EXPECT_EQ(parsed(seen[1].body).value("stream", true), false);
  const auto logs = all_logs(gw.db());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_FALSE(logs[0].row.stream);
  EXPECT_EQ(logs[0].row.output_tokens, 7);
}

}  // namespace
