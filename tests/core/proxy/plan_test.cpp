// The road's plan for one request, without a socket: refusals (validation, routing), the
// target and dialect, the stream mode (the client's, or a whole reply streamed from the
// provider), the exact payload text and what the request capture keeps, and the compatibility
// retries with the learned starting mode.
#include "core/proxy/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/proxy/client_identity.h"
#include "support/json_text.h"

namespace {

using testkit::J;
using Mode = OpenAiCompatibilityMode;

// Each test feeds a gateway configuration and a JSON body through proxy::plan_request, or hands
// texts straight to the capture functions, and compares what comes back with literal expectations.
// The configuration is built from provider() by base_config() and then changed by the test; plan()
// supplies the rest of the input, including a fake lookup for the learned mode that counts its
// calls. The outcome holds either a plan or a refusal, so tests check which one they got before
// reading it. The routing test also finishes the capture with proxy::settle_request_capture where
// the plan left the client's text pending, and the retry test passes plans on to
// proxy::retry_candidates.
config::ProviderConfig provider(std::string id, std::string type, std::vector<std::string> models,
                                std::optional<bool> non_stream_via_stream = std::nullopt) {
  config::ProviderConfig p;
  p.id = id;
  p.label = id;
  p.base_url = "http://127.0.0.1:9/v1";
  p.type = std::move(type);
  p.non_stream_via_stream = non_stream_via_stream;
  // Both optional members of a model entry start empty, so the provider's own stream setting
  // applies until a test sets one, as base_config() does for "b".
  for (auto& model : models) p.models.push_back({std::move(model), std::nullopt, std::nullopt});
  return p;
}

// Providers of every kind; both endpoints complete with "chat:gpt-test", thinking goes to
// "claude:claude-test".
config::GatewayConfig base_config() {
  // The two models of "nvs" differ in one setting: "a" inherits the provider's true, while "b"
  // overrides it with false. The line that sets "b" reaches it through back(), so it must directly
  // follow the push of "nvs".
  config::GatewayConfig c;
  c.providers.push_back(provider("chat", "openai", {"gpt-test"}));
  c.providers.push_back(provider("claude", "anthropic", {"claude-test"}));
  c.providers.push_back(provider("custom", "custom", {"cm"}));
  c.providers.push_back(provider("nvs", "openai", {"a", "b"}, true));
  c.providers.back().models[1].non_stream_via_stream = false;
  // Indexing creates the routing sections for both endpoints. compatibility_on() loops over
  // existing sections, so it has an effect only on a configuration that already has them.
  for (const char* endpoint : {"anthropic", "openai"}) {
    c.endpoint_routing[endpoint].defaults.completion = "chat:gpt-test";
    c.endpoint_routing[endpoint].defaults.reasoning = "claude:claude-test";
  }
  return c;
}

// Switches compatibility on for each endpoint section already present; it adds none. Call it after
// base_config(), since on an empty routing map it would change nothing.
void compatibility_on(config::GatewayConfig& c) {
  for (auto& [name, section] : c.endpoint_routing) section.compatibility = config::EndpointCompatibilityConfig{true};
}

// What one planning call gave, together with how often it asked for the learned mode. The count
// lets a test prove that the lookup was skipped, which the plan itself can't show.
struct Planned {
  proxy::PlanOutcome outcome;
  int learned_asked = 0;
};

// Parses the text, picks the endpoint from the client's dialect and plans the request. Callers
// read the outcome after the parsed body and the lookup have gone out of scope, so nothing they
// read from it may refer to those.
Planned plan(const config::GatewayConfig& config, ApiProtocol client, const std::string& body_text,
             Mode learned = Mode::Standard, const util::HeaderMap& headers = {}, bool profiler = false) {
  const util::Json body = J(body_text);
  // Both OpenAI dialects share the openai endpoint, and with it that endpoint's defaults,
  // validation and compatibility settings.
  const EndpointRef endpoint = client == ApiProtocol::Anthropic ? EndpointRef::anthropic() : EndpointRef::openai();
  int asked = 0;
  // The shape is ignored: the same mode is answered for whatever is asked. The lambda captures
  // locals by reference, so it is valid only during this call.
  const proxy::LearnedModeLookup lookup = [&](const proxy::CompatibilityShape&) {
    ++asked;
    return learned;
  };
  Planned out{proxy::plan_request({config, endpoint, client, body, headers, profiler, lookup})};
  // Copied after plan_request has returned, because the lookup raises the counter while planning
  // runs.
  out.learned_asked = asked;
  return out;
}

// Runs a table of accepted requests. For example "chat:gpt-test" is routed to provider "chat" and
// sent as "gpt-test"; that changes the client's text, so sent_as_written is false and the capture
// keeps the payload.
TEST(PlanRequest, RoutesAndShapesEachRequest) {
  struct Case {
    const char* name;
    // Applied to a fresh base_config() for each case, so a change made by one case can't reach the
    // next.
    std::function<void(config::GatewayConfig&)> adjust;
    ApiProtocol client;
    std::string body;
    // The lookup's answer, which counts only if the plan asks for it. The case in the client's own
    // dialect offers Compatibility and still expects Standard.
    Mode learned;
    // The plan.
    std::string provider_id;
    // The expected cross flag isn't listed; the loop derives it by comparing this dialect with the
    // client's.
    ApiProtocol upstream;
    // The client's and the provider's stream modes are separate: "nvs:a" has false here and true
    // for upstream_stream, as the provider streams a reply that the client wants whole.
    bool client_stream;
    bool upstream_stream;
    // True where the gateway added the usage request to a client's stream. It is false if the
    // client asked for usage itself, and also for "nvs:a", where usage is requested but the client
    // isn't streaming.
    bool hide_usage_chunk;
    bool retry_allowed;
    // Can differ from the learned mode: a learned Compatibility becomes ToolHistoryCompatibility
    // when the request has tools, so that they stay in the payload.
    Mode starting_mode;
    // Members of the payload as sent, by JSON pointer.
    std::vector<std::pair<std::string, util::Json>> payload_has;
    bool sent_as_written;  // the payload is the client's text itself, and the capture keeps none
  };
  const auto none = [](config::GatewayConfig&) {};
  // A fragment without braces. It goes last in each body that uses it, so the text before it must
  // end with a comma and the text after it must close the object.
  const std::string chat_messages = R"("messages":[{"role":"user","content":"hi"}])";
  // Rows are positional, so a new member of Case needs a value at the same place in each row.
  // Model "x" matches no provider and takes a default: completion normally, reasoning when
  // thinking is enabled. A thinking value of two spaces counts as absent, so that request goes to
  // "chat" and not to "claude".
  const std::vector<Case> cases = {
      {"chat body already as sent", none, ApiProtocol::OpenAiChat, R"({"model":"gpt-test",)" + chat_messages + "}",
       Mode::Standard, "chat", ApiProtocol::OpenAiChat, false, false, false, false, Mode::Standard,
       {{"/model", "gpt-test"}}, true},
      {"chat body with stream false is sent as written", none, ApiProtocol::OpenAiChat,
       R"({"model":"gpt-test","stream":false,)" + chat_messages + "}", Mode::Standard, "chat",
       ApiProtocol::OpenAiChat, false, false, false, false, Mode::Standard, {{"/stream", false}}, true},
      {"chat stream asks for the usage chunk and hides it", none, ApiProtocol::OpenAiChat,
       R"({"model":"gpt-test","stream":true,)" + chat_messages + "}", Mode::Standard, "chat",
       ApiProtocol::OpenAiChat, true, true, true, false, Mode::Standard,
       {{"/stream", true}, {"/stream_options/include_usage", true}}, false},
      {"chat stream that asked for usage is sent as written", none, ApiProtocol::OpenAiChat,
       R"({"model":"gpt-test","stream":true,"stream_options":{"include_usage":true},)" + chat_messages + "}",
       Mode::Standard, "chat", ApiProtocol::OpenAiChat, true, true, false, false, Mode::Standard,
       {{"/stream_options/include_usage", true}}, true},
      {"model named as provider:model is sent as the provider's", none, ApiProtocol::OpenAiChat,
       R"({"model":"chat:gpt-test",)" + chat_messages + "}", Mode::Standard, "chat", ApiProtocol::OpenAiChat,
       false, false, false, false, Mode::Standard, {{"/model", "gpt-test"}}, false},
      {"anthropic client to a chat provider", none, ApiProtocol::Anthropic,
       R"({"model":"x","max_tokens":9,)" + chat_messages + "}", Mode::Standard, "chat", ApiProtocol::OpenAiChat,
       false, false, false, false, Mode::Standard,
       {{"/model", "gpt-test"}, {"/messages/0/role", "user"}}, false},
      {"thinking takes the reasoning default", none, ApiProtocol::Anthropic,
       R"({"model":"x","max_tokens":9,"thinking":{"type":"enabled","budget_tokens":1024},)" + chat_messages + "}",
       Mode::Standard, "claude", ApiProtocol::Anthropic, false, false, false, false, Mode::Standard,
       {{"/model", "claude-test"}, {"/thinking/budget_tokens", 1024}}, false},
      {"blank thinking text is no thinking", none, ApiProtocol::Anthropic,
       R"({"model":"x","max_tokens":9,"thinking":"  ",)" + chat_messages + "}", Mode::Standard, "chat",
       ApiProtocol::OpenAiChat, false, false, false, false, Mode::Standard, {{"/model", "gpt-test"}}, false},
      {"provider streams a whole reply", none, ApiProtocol::OpenAiChat,
       R"({"model":"nvs:a",)" + chat_messages + "}", Mode::Standard, "nvs", ApiProtocol::OpenAiChat, false, true,
       false, false, Mode::Standard, {{"/stream", true}, {"/stream_options/include_usage", true}}, false},
      {"model entry overrides the provider's stream setting", none, ApiProtocol::OpenAiChat,
       R"({"model":"nvs:b","stream":false,)" + chat_messages + "}", Mode::Standard, "nvs", ApiProtocol::OpenAiChat, false, false,
       false, false, Mode::Standard, {{"/stream", false}}, false},
      {"compatibility across dialects starts in the learned mode", compatibility_on, ApiProtocol::Anthropic,
       R"({"model":"x","max_tokens":9,)" + chat_messages + "}", Mode::StripMetadataToolChoice, "chat",
       ApiProtocol::OpenAiChat, false, false, false, true, Mode::StripMetadataToolChoice, {{"/model", "gpt-test"}},
       false},
      {"a learned full compatibility keeps the tools of a request that has them", compatibility_on,
       ApiProtocol::Anthropic,
       R"({"model":"x","max_tokens":9,"tools":[{"name":"t","input_schema":{"type":"object"}}],)" + chat_messages +
           "}",
       Mode::Compatibility, "chat", ApiProtocol::OpenAiChat, false, false, false, true,
       Mode::ToolHistoryCompatibility, {{"/tools/0/function/name", "t"}}, false},
      {"compatibility in the client's own dialect allows no retries", compatibility_on, ApiProtocol::OpenAiChat,
       R"({"model":"gpt-test",)" + chat_messages + "}", Mode::Compatibility, "chat", ApiProtocol::OpenAiChat, false,
       false, false, false, Mode::Standard, {{"/model", "gpt-test"}}, true},
      {"custom provider across dialects loses metadata", compatibility_on, ApiProtocol::Anthropic,
       R"({"model":"custom:cm","max_tokens":9,"metadata":{"user_id":"u"},)" + chat_messages + "}",
       Mode::Standard, "custom", ApiProtocol::OpenAiChat, false, false, false, true, Mode::Standard,
       {{"/model", "cm"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GatewayConfig config = base_config();
    c.adjust(config);
    Planned planned = plan(config, c.client, c.body, c.learned);
    // Null stands for a refusal. The assertion below then ends the whole test, later cases
    // included, instead of dereferencing an empty outcome.
    const auto* p = planned.outcome ? &*planned.outcome : nullptr;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->target.provider_id, c.provider_id);
    EXPECT_EQ(p->upstream_protocol, c.upstream);
    EXPECT_EQ(p->cross, c.client != c.upstream);
    EXPECT_EQ(p->client_stream, c.client_stream);
    EXPECT_EQ(p->upstream_stream, c.upstream_stream);
    EXPECT_EQ(p->hide_usage_chunk, c.hide_usage_chunk);
    EXPECT_EQ(p->retry_allowed, c.retry_allowed);
    EXPECT_EQ(p->starting_mode, c.starting_mode);
    // The learned mode is looked up only when it can matter.
    EXPECT_EQ(planned.learned_asked, c.retry_allowed && c.upstream != ApiProtocol::Anthropic ? 1 : 0);
    // Parsing the payload again checks members whatever their order in the text. If it isn't valid
    // JSON, J() records a failure and the lookups below fail on an empty value.
    const util::Json sent = J(p->payload);
    for (const auto& [pointer, value] : c.payload_has) {
      const util::Json::json_pointer at(pointer);
      // Checked before at(), which would throw on a missing member and hide which pointer failed.
      // A number in the pointer indexes an array: "/messages/0/role" is the first message's role.
      ASSERT_TRUE(sent.contains(at)) << pointer << " in " << p->payload;
      EXPECT_EQ(sent.at(at), value) << pointer;
    }
    // payload_has can only demand that a member is present, so absence is checked here. The case
    // is picked by its name, and renaming it in the table alone would silently skip the check. The
    // std::string makes this compare text rather than pointers.
    if (c.name == std::string("custom provider across dialects loses metadata")) {
      EXPECT_FALSE(sent.contains("metadata"));
    }
    // Across dialects the client's text is made once the request has gone out; the capture
    // settles to what it would have been had it been made at once.
    EXPECT_EQ(p->client_text_pending, p->cross);
    std::optional<std::string> client_text = p->client_request;
    std::optional<std::string> kept = p->upstream_request;
    if (p->client_text_pending) {
      EXPECT_FALSE(p->client_request);
      // The body is parsed anew because the value made inside plan() is gone. The plan must
      // already hold the sent text here: settling without one keeps none, and the check on kept
      // below would fail.
      proxy::SettledCapture settled = proxy::settle_request_capture(J(c.body), p->upstream_request);
      client_text = std::move(settled.client_text);
      kept = std::move(settled.upstream_text);
    }
    ASSERT_TRUE(client_text);
    // The client's text is the compact serialisation of the parsed body, not the raw literal.
    // "Sent as written" therefore means equal to that form.
    EXPECT_EQ(*client_text, util::dump_json(J(c.body)));
    // The capture keeps the payload exactly when it differs from the client's text.
    EXPECT_EQ(p->payload == *client_text, c.sent_as_written);
    EXPECT_EQ(kept.has_value(), !c.sent_as_written);
    if (kept) {
      EXPECT_EQ(*kept, p->payload);
    }
  }
}

// Covers the three outcomes of settling: an equal text is dropped, a different one is kept whole,
// and with no sent text there is nothing to keep. The different text here lacks max_tokens.
TEST(PlanRequest, SettledCaptureKeepsTheSentTextOnlyWhenItDiffers) {
  const util::Json received = J(R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})");
  const std::string same = util::dump_json(received);
  const proxy::SettledCapture unchanged = proxy::settle_request_capture(received, same);
  EXPECT_EQ(unchanged.client_text, same);
  EXPECT_EQ(unchanged.upstream_text, std::nullopt);
  const std::string other = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";
  EXPECT_EQ(proxy::settle_request_capture(received, other).upstream_text, other);
  EXPECT_EQ(proxy::settle_request_capture(received, std::nullopt).upstream_text, std::nullopt);
}

// Each case must end in a refusal with its exact status, code and message. An empty code means
// that the refusal carries none.
TEST(PlanRequest, RefusesBeforeAnyProviderIsAsked) {
  struct Case {
    const char* name;
    std::function<void(config::GatewayConfig&)> adjust;
    ApiProtocol client;
    std::string body;
    unsigned status;
    std::optional<std::string> code;
    std::string message;
  };
  const auto strict = [](config::GatewayConfig& c) {
    c.endpoint_routing["anthropic"].validation = config::EndpointValidationConfig{"strict", std::nullopt};
  };
  // A model without a match falls back to the endpoint's defaults, as "x" does in the routing
  // test, so these must be emptied before "nowhere" can fail to route.
  const auto no_defaults = [](config::GatewayConfig& c) { c.endpoint_routing["openai"].defaults = {}; };
  // In the last case the defaults still name a provider that has been removed, yet the message is
  // the one for an empty provider list and not the one for an unmatched model.
  const std::vector<Case> cases = {
      {"validation refuses an Anthropic body", strict, ApiProtocol::Anthropic, R"({"messages":[]})", 430,
       "invalid_claude_code_request", "model is required"},
      {"no route for the model", no_defaults, ApiProtocol::OpenAiChat, R"({"model":"nowhere"})", 400, std::nullopt,
       "未找到匹配模型，请在请求中指定模型或在配置中启用回退策略。"},
      {"no providers at all", [](config::GatewayConfig& c) { c.providers.clear(); }, ApiProtocol::Anthropic,
       R"({"model":"x"})", 400, std::nullopt, "未配置任何模型提供商，请先在 Web UI 中添加 Provider。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GatewayConfig config = base_config();
    c.adjust(config);
    Planned planned = plan(config, c.client, c.body);
    // Null when the request was planned after all, which the assertion below turns into a failure
    // before anything is read.
    const auto* refusal = planned.outcome ? nullptr : &planned.outcome.error();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->code, c.code);
    EXPECT_EQ(refusal->message, c.message);
  }
  // Validation is for Anthropic clients only: a Chat client on the same gateway is planned.
  config::GatewayConfig config = base_config();
  strict(config);
  // The same body is refused for an Anthropic client with "model is required". Here the missing
  // model takes the completion default.
  EXPECT_TRUE(plan(config, ApiProtocol::OpenAiChat, R"({"messages":[]})").outcome.has_value());
}

// First turns storage off and checks that only the captures vanish, then checks which session ids
// the plan carries.
TEST(PlanRequest, StorageSwitchesAndSessions) {
  const std::string body = R"({"model":"chat:gpt-test","metadata":{"session_id":"s-1"},"messages":[]})";
  config::GatewayConfig config = base_config();
  config.store_request_payloads = false;
  config.store_response_payloads = std::nullopt;
  config.store_payloads = false;
  auto quiet = plan(config, ApiProtocol::OpenAiChat, body).outcome.value();
  EXPECT_FALSE(quiet.store_request);
  EXPECT_FALSE(quiet.store_response);  // falls back to store_payloads
  // Chat to chat stays in one dialect, where the client's text is otherwise made at once, so its
  // absence comes from the storage switch.
  EXPECT_EQ(quiet.client_request, std::nullopt);
  EXPECT_EQ(quiet.upstream_request, std::nullopt);
  // Storage doesn't affect what is sent: the payload is still made and its model rewritten.
  EXPECT_EQ(J(quiet.payload).at("model"), "gpt-test");

  // The header session stands in for a body without one; the profiler's id only while it runs.
  const util::HeaderMap headers{{"x-session-id", "h-1"}};
  // The configuration is a temporary that dies at the end of this statement, so the plan read
  // below can't depend on it. value() throws on a refusal, which fails the test.
  auto off = plan(base_config(), ApiProtocol::OpenAiChat, R"({"model":"gpt-test"})",
                                            Mode::Standard, headers, false)
                                           .outcome.value();
  auto on = plan(base_config(), ApiProtocol::OpenAiChat, R"({"model":"gpt-test"})",
                                           Mode::Standard, headers, true)
                                          .outcome.value();
  EXPECT_EQ(off.log_session, "h-1");
  EXPECT_EQ(off.profiler_session, std::nullopt);
  EXPECT_FALSE(off.profiler_active);
  EXPECT_EQ(on.log_session, "h-1");
  // The expected id comes from the same function, so this proves which session it is derived from,
  // not how the id looks.
  EXPECT_EQ(on.profiler_session, proxy::profiler_session_id_for("h-1"));
  EXPECT_TRUE(on.profiler_active);
}

// Retries need both a change of dialect and compatibility on the endpoint, and even then the
// provider's dialect may leave nothing simpler to try.
TEST(PlanRequest, RetryCandidatesAreSimplerThanTheFirstBody) {
  config::GatewayConfig config = base_config();
  compatibility_on(config);
  const std::string body =
      R"({"model":"x","max_tokens":9,"tools":[{"name":"t","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"auto"},"messages":[{"role":"user","content":"hi"}]})";
  // The lookup answers Standard by default, so this plan starts there and leaves room for later
  // modes.
  auto allowed = plan(config, ApiProtocol::Anthropic, body).outcome.value();
  auto candidates = proxy::retry_candidates(allowed);
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(candidates.empty());
  // Compares enumerators, so it relies on their declared order: a simpler mode must come after a
  // fuller one, and reordering the enum would break it.
  for (const auto& [mode, candidate] : candidates) EXPECT_GT(mode, allowed.starting_mode);

  auto same_dialect = plan(config, ApiProtocol::OpenAiChat, R"({"model":"gpt-test"})").outcome.value();
  EXPECT_TRUE(proxy::retry_candidates(same_dialect).empty());
  auto to_anthropic = 
      plan(config, ApiProtocol::OpenAiChat, R"({"model":"claude:claude-test","messages":[]})").outcome.value();
  // Being allowed to retry doesn't mean having a candidate: this request crosses dialects, but its
  // provider speaks Anthropic, and the list is empty.
  EXPECT_TRUE(to_anthropic.retry_allowed);
  EXPECT_TRUE(proxy::retry_candidates(to_anthropic).empty());
}

// A null client text makes the comparison use the received value instead. Either way an equal
// payload gives nothing to keep, and {"a":3} against {"b":1,"a":2} is kept as sent.
TEST(PlanRequest, CaptureComparesValuesWhenTheClientTextIsMissing) {
  const util::Json received = J(R"({"b":1,"a":2})");
  const std::string same = util::dump_json(received);
  EXPECT_EQ(proxy::upstream_request_text(same, nullptr, received), std::nullopt);
  EXPECT_EQ(proxy::upstream_request_text(R"({"a":3})", nullptr, received), std::optional<std::string>(R"({"a":3})"));
  EXPECT_EQ(proxy::upstream_request_text("", &same, received), std::nullopt);  // nothing was serialised
  EXPECT_EQ(proxy::upstream_request_text(same, &same, received), std::nullopt);
}

}  // namespace
