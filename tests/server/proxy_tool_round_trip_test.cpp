// OpenAI clients on an Anthropic-dialect provider through the real server, with the fake
// provider checking every request the way a real one does: a tool-call round trip from a Chat
// Completions client and from a Responses client (tools offered, a call made, its result sent
// back with the history), and the shapes the fake refuses so that a converter regression fails
// here rather than at a user's provider.
#include <gtest/gtest.h>

#include "proxy_fixture.h"
#include "support/json_text.h"

namespace {

using namespace proxy_test;
using testkit::parsed;
using util::Json;

// A Messages reply that calls one tool, after a signed thinking block.
UpstreamAnswer tool_use_reply(const std::string& id, const std::string& name, const Json& input) {
  // The blocks keep the order thinking first, then tool_use, and the signature "sig-1" is the
  // value that the Responses test later hands back as encrypted_content. Changing it here means
  // changing that history and its expected thinking block too.
  Json body = {{"id", "msg_tool_01"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "claude-test"},
               {"content", Json::array({{{"type", "thinking"}, {"thinking", "Look first."}, {"signature", "sig-1"}},
                                        {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})},
               {"stop_reason", "tool_use"},
               {"stop_sequence", nullptr},
               {"usage", {{"input_tokens", 20}, {"output_tokens", 9}}}};
  return UpstreamAnswer::json(200, body.dump());
}

// Each test builds its own gateway through this function, so the fake's request list starts empty
// and index 0 is the first turn, index 1 the second. The gateway is created in the return
// statement and so directly in the caller's variable, without a copy or a move.
ProxyGateway anthropic_provider_gateway() {
  return ProxyGateway([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    // The callback receives the fake because the provider entry is built from it. The model listed
    // here is the one both tests name in their requests.
    c.providers.push_back(fake_provider(fake, "claude", "anthropic", {"claude-test"}));
  });
}

// The body the provider received for request `index`.
Json sent_upstream(ProxyGateway& gw, std::size_t index) {
  // The list is held in a local so that the size check and the indexing below look at the same
  // requests.
  const auto seen = gw.fake().requests();
  // A request that never arrived gives a null Json rather than a read past the end. Calling at()
  // on null throws and so fails the test, but contains() on null is just false, so a check that a
  // field is absent proves something only next to an at() check on the same request.
  if (seen.size() <= index) return Json();
  return parsed(seen[index].body);
}

// Two turns run through one gateway: each queues the provider's answer, posts as the client,
// checks the client's reply and then reads what the provider received. The second turn extends the
// first body, so its history holds the call exactly as the gateway returned it.
TEST(ToolRoundTrip, ChatClientOnAnAnthropicProvider) {
  ProxyGateway gw = anthropic_provider_gateway();
  // The second tool is deliberately sparse: a null description and no parameters at all. The
  // converter has to leave out the first and supply a schema for the second, which the loop over
  // the sent tools and the check after it confirm.
  const Json tools = Json::parse(R"([
    {"type": "function", "function": {"name": "read_file", "description": "Read a file",
      "parameters": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
    {"type": "function", "function": {"name": "list_files", "description": null}}])");

  // Turn 1: tools offered, no limit, a reasoning effort, settings a client leaves unset with
  // null, a stop text and metadata tags; the provider calls a tool.
  gw.fake().push(tool_use_reply("toolu_01", "read_file", {{"path", "a.txt"}}));
  Json first = {{"model", "claude-test"},
                {"reasoning_effort", "low"},
                {"temperature", nullptr},
                {"top_p", nullptr},
                {"stop", "END"},
                {"metadata", {{"user_id", "u-1"}, {"tag", "x"}}},
                {"tools", tools},
                {"messages", Json::array({{{"role", "system"}, {"content", "Be brief."}},
                                          {{"role", "user"}, {"content", "What is in a.txt?"}}})}};
  // The scripted answer has to be queued before this call, because the provider is asked while the
  // post is running.
  auto res = gw.post("/v1/chat/completions", first);
  // This is an ASSERT because everything below parses the body; after a failed request those lines
  // would only add confusing errors.
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = parsed(res.body);
  // This is a reference into reply, which therefore has to stay alive until the second turn copies
  // the message into its history.
  const Json& message = reply.at("choices").at(0).at("message");
  ASSERT_EQ(message.at("tool_calls").size(), 1u) << res.body;
  const Json& call = message.at("tool_calls").at(0);
  EXPECT_EQ(call.at("id"), "toolu_01");
  EXPECT_EQ(call.at("function").at("name"), "read_file");
  // Chat Completions carries arguments as a string of JSON text, while the provider gave an
  // object. Parsing before comparing makes the check independent of spacing.
  EXPECT_EQ(parsed(call.at("function").at("arguments").get<std::string>()), Json({{"path", "a.txt"}}));

  const Json sent = sent_upstream(gw, 0);
  // The client set no limit, so one is derived: low effort gives a thinking budget of 1024 and
  // 4096 is added for the answer, 5120 in all. The sum also keeps max_tokens above the budget,
  // which the fake insists on.
  EXPECT_EQ(sent.at("max_tokens"), 1024 + 4096);
  EXPECT_EQ(sent.at("thinking"), Json({{"type", "enabled"}, {"budget_tokens", 1024}}));
  EXPECT_EQ(sent.at("system"), "Be brief.");
  // The client's null has to disappear rather than be passed on, since the fake answers a null
  // temperature with a 400.
  EXPECT_FALSE(sent.contains("temperature")) << sent.dump();
  // A single stop string is wrapped in a list; the fake refuses the bare string "END".
  EXPECT_EQ(sent.at("stop_sequences"), Json::array({"END"}));
  // Only user_id survives. The fake refuses any further key such as tag as an extra input.
  EXPECT_EQ(sent.at("metadata"), Json({{"user_id", "u-1"}}));
  // Both tools must lose the "function" type, which the fake does not accept as a tool type. The
  // schema check matters most for list_files, whose "object" can only come from the converter.
  for (const auto& tool : sent.at("tools")) {
    EXPECT_FALSE(tool.contains("type")) << tool.dump();
    EXPECT_EQ(tool.at("input_schema").at("type"), "object") << tool.dump();
  }
  // Index 1 is list_files, so this relies on the tools keeping the client's order.
  EXPECT_FALSE(sent.at("tools").at(1).contains("description")) << sent.dump();

  // Turn 2: the call as the client got it, a separate assistant text (as some clients keep
  // it), the result, and a result whose call is not in the history. Chat history cannot carry
  // the signed thinking that a provider requires at the head of the tool turn under way, so
  // this request goes without thinking.
  gw.fake().push(UpstreamAnswer::anthropic_message("It says hello."));
  Json second = first;
  // 2048 is above the 1024 budget that low effort received in turn 1, so the limit by itself does
  // not rule thinking out in this request.
  second["max_tokens"] = 2048;
  second["messages"].push_back(message);
  // This text stands between the call and its result. Sent on as a message of its own it would
  // separate the two, and the fake then refuses the result with an unexpected `tool_use_id`.
  second["messages"].push_back({{"role", "assistant"}, {"content", "Reading it now."}});
  second["messages"].push_back({{"role", "tool"}, {"tool_call_id", "toolu_01"}, {"content", "hello"}});
  // No earlier message contains call_lost, so this result cannot become a tool_result block and
  // has to reach the model some other way.
  second["messages"].push_back({{"role", "tool"}, {"tool_call_id", "call_lost"}, {"content", "stale"}});
  res = gw.post("/v1/chat/completions", second);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body).at("choices").at(0).at("message").at("content"), "It says hello.");

  // sent_upstream returns a temporary, so the messages are copied out of it. Binding a reference
  // to the result of at() here would leave it dangling.
  const Json history = sent_upstream(gw, 1).at("messages");
  // Six chat messages become three. The system prompt moves to its own field, the two assistant
  // messages merge into one, and the two tool results share the final message.
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history.at(1).at("role"), "assistant");
  EXPECT_EQ(history.at(1).at("content").at(0).at("type"), "tool_use");
  EXPECT_EQ(history.at(2).at("content").at(0).at("type"), "tool_result");
  EXPECT_EQ(history.at(2).at("content").at(0).at("tool_use_id"), "toolu_01");
  // The orphaned result is kept as plain text that names its call. It comes second because the
  // fake requires tool_result blocks to come first in the message.
  EXPECT_EQ(history.at(2).at("content").at(1).at("text"), "Result of tool call call_lost:\nstale");
  // A limit set by the client is passed on unchanged, with no 4096 added.
  EXPECT_EQ(sent_upstream(gw, 1).at("max_tokens"), 2048);
  EXPECT_FALSE(sent_upstream(gw, 1).contains("thinking")) << sent_upstream(gw, 1).dump();
}

// This follows the same two-turn pattern as the Chat test, but here the history can carry the
// signature, so thinking stays on in the second turn.
TEST(ToolRoundTrip, ResponsesClientOnAnAnthropicProvider) {
  ProxyGateway gw = anthropic_provider_gateway();
  // Of these four tools only shell and apply_patch are expected to reach the provider. The
  // web_search entry and the namespace with no tools in it are dropped.
  const Json tools = Json::parse(R"([
    {"type": "function", "name": "shell", "description": "Run a command", "strict": false,
     "parameters": {"type": "object", "properties": {"command": {"type": "array", "items": {"type": "string"}}},
                    "required": ["command"]}},
    {"type": "custom", "name": "apply_patch", "description": "Edit files",
     "format": {"type": "grammar", "syntax": "lark", "definition": "start: patch"}},
    {"type": "web_search"},
    {"type": "namespace", "name": "mcp__docs", "tools": []}])");

  // Turn 1: a request shaped as a coding agent sends it; the provider calls a tool.
  gw.fake().push(tool_use_reply("toolu_02", "shell", {{"command", Json::array({"ls"})}}));
  Json first = {{"model", "claude-test"},
                {"instructions", "You are a coding agent."},
                {"reasoning", {{"effort", "high"}, {"summary", "auto"}}},
                {"tools", tools},
                {"tool_choice", "auto"},
                {"parallel_tool_calls", false},
                {"store", false},
                {"temperature", nullptr},
                {"max_output_tokens", nullptr},
                {"metadata", {{"session", "s-1"}}},
                {"input", Json::array({{{"type", "message"},
                                        {"role", "user"},
                                        {"content", Json::array({{{"type", "input_text"}, {"text", "List files."}}})}}})}};
  auto res = gw.post("/v1/responses", first);
  ASSERT_EQ(res.status, 200) << res.body;
  // Searching the raw body for the call id shows that the call came through without tying the test
  // to the layout of the output items.
  EXPECT_NE(res.body.find("toolu_02"), std::string::npos) << res.body;

  const Json sent = sent_upstream(gw, 0);
  // High effort gives a budget of 16384, and with max_output_tokens null the limit is that plus
  // 4096, 20480 in all.
  EXPECT_EQ(sent.at("max_tokens"), 16384 + 4096);
  EXPECT_EQ(sent.at("thinking"), Json({{"type", "enabled"}, {"budget_tokens", 16384}}));
  // The count is asserted first because the next check indexes the second tool.
  ASSERT_EQ(sent.at("tools").size(), 2u) << sent.dump();
  // A custom tool takes free text, but the provider's tools need an object schema. The text is
  // therefore wrapped in one required string property called input.
  EXPECT_EQ(sent.at("tools").at(1).at("input_schema"),
            Json::parse(R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})"));
  // The string "auto" becomes an object, and parallel_tool_calls false turns into its opposite,
  // disable_parallel_tool_use true.
  EXPECT_EQ(sent.at("tool_choice"), Json({{"type", "auto"}, {"disable_parallel_tool_use", true}}));
  EXPECT_FALSE(sent.contains("temperature")) << sent.dump();
  // The only tag was session, which is not user_id. With nothing left to send, the whole field is
  // absent rather than null, which the fake would refuse.
  EXPECT_FALSE(sent.contains("metadata")) << sent.dump();

  // Turn 2: the history as the agent sends it back: signed and unsigned reasoning, the call,
  // a custom tool's call, both outputs, with an output limit of its own.
  gw.fake().push(UpstreamAnswer::anthropic_message("Two files."));
  Json second = first;
  second["max_output_tokens"] = 20000;
  // This refers to the array inside second, so each push below changes the request that is posted
  // afterwards.
  auto& input = second["input"];
  // This reasoning item has neither a signature nor any text. The fake refuses a thinking block
  // without a signature, so the item must leave no trace in the assistant message.
  input.push_back({{"type", "reasoning"}, {"id", "rs_1"}, {"summary", Json::array()}});
  // The encrypted_content is the signature from the provider's reply in turn 1, and the summary is
  // its thinking text. Together they are enough to rebuild the signed block.
  input.push_back({{"type", "reasoning"},
                   {"id", "rs_2"},
                   {"summary", Json::array({{{"type", "summary_text"}, {"text", "Look first."}}})},
                   {"encrypted_content", "sig-1"}});
  input.push_back({{"type", "function_call"},
                   {"id", "fc_1"},
                   {"call_id", "toolu_02"},
                   {"name", "shell"},
                   {"arguments", R"({"command":["ls"]})"}});
  // The input here is raw text and not JSON, unlike the arguments of the function call above, so
  // it cannot be parsed into the tool's input.
  input.push_back({{"type", "custom_tool_call"},
                   {"id", "ctc_1"},
                   {"call_id", "toolu_03"},
                   {"name", "apply_patch"},
                   {"input", "*** Begin Patch\n*** End Patch"}});
  input.push_back({{"type", "function_call_output"}, {"call_id", "toolu_02"}, {"output", "a.txt\nb.txt"}});
  input.push_back({{"type", "custom_tool_call_output"}, {"call_id", "toolu_03"}, {"output", "Done!"}});
  res = gw.post("/v1/responses", second);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("Two files."), std::string::npos) << res.body;

  const Json turn = sent_upstream(gw, 1);
  EXPECT_EQ(turn.at("max_tokens"), 20000);
  // High effort gave 16384 in turn 1, but under the client's own limit of 20000 the expected
  // budget is 10000, half of it, which leaves the other half for the answer.
  EXPECT_EQ(turn.at("thinking"), Json({{"type", "enabled"}, {"budget_tokens", 10000}}));
  const Json& history = turn.at("messages");
  // Seven input items become three messages: the user's question, one assistant message with the
  // reasoning and both calls, and one message with both outputs.
  ASSERT_EQ(history.size(), 3u) << history.dump();
  const Json& assistant = history.at(1).at("content");
  // The three blocks are the signed thinking and the two calls. A fourth would mean that the
  // unsigned reasoning had leaked through.
  ASSERT_EQ(assistant.size(), 3u) << assistant.dump();
  // With thinking enabled, the fake requires the tool turn under way to open with a thinking
  // block, so its position matters as much as its content.
  EXPECT_EQ(assistant.at(0), Json::parse(R"({"type":"thinking","thinking":"Look first.","signature":"sig-1"})"));
  // The patch text sits under the same input key that the schema sent for apply_patch declares.
  EXPECT_EQ(assistant.at(2).at("input"), Json({{"input", "*** Begin Patch\n*** End Patch"}}));
  EXPECT_EQ(history.at(2).at("content").size(), 2u) << history.dump();
}

// The fake provider refuses, in its dialect, the shapes a real one refuses; a request it would
// take passes. Each row is the body of one request to the path.
TEST(StrictFakeProvider, RefusesWhatARealProviderRefuses) {
  struct Case {
    const char* path;
    const char* body;
    const char* refusal;  // a piece of the refusal text, or nullptr when the body is taken
  };
  // Most bodies are cut down to the field under test, often with an empty messages list, which the
  // fake accepts. Limits are tested from both sides: with max_tokens 2000 a budget of 1999 passes
  // and 2000 does not, 1023 is too small while 1024 passes, and with thinking on a top_p of 0.9
  // fails where 0.95 passes. A new rule should likewise get a refused row and a taken one.
  const Case cases[] = {
      {"/v1/messages", R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})", nullptr},
      {"/v1/messages", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "max_tokens: Field required"},
      {"/v1/messages", R"({"model":"m","max_tokens":0,"messages":[]})", "max_tokens"},
      {"/v1/messages", "\xEF\xBB\xBF{}", "not a valid JSON object"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled"}})", "budget_tokens"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1023}})",
       "greater than or equal to 1024"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":2000}})",
       "must be greater than"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1999}})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"thinking":{"type":"disabled"}})", nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"thinking":true})", "thinking"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"type":"tool","name":"f","input_schema":{"type":"object"}}]})",
       "'tool'"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"type":"function","name":"f","input_schema":{"type":"object"}}]})",
       "'function'"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"name":"f"}]})", "input_schema: Field required"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"name":"f","description":null,"input_schema":{"type":"object"}}]})",
       "description: Input should be a valid string"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"temperature":null})", "temperature: Input should be a valid number"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"stream":null})", "stream: Input should be a valid boolean"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"stop_sequences":"END"})", "stop_sequences: Input should be a valid list"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"metadata":null})", "metadata: Input should be a valid dictionary"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"metadata":{"user_id":"u","tag":"x"}})", "metadata.tag: Extra inputs"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"temperature":0.5,"top_p":1,"top_k":5,"stream":false,
          "stop_sequences":["END"],"metadata":{"user_id":"u"},"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"name":"f","input_schema":{}}]})", "input_schema.type"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object"}},
          {"type":"custom","name":"g","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web_search"}]})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})", "signature: Field required"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"assistant","content":"between"},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       "unexpected `tool_use_id`"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"text","text":"first"},{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       "must come first"},
      {"/v1/messages", R"({"max_tokens":16,"messages":[{"role":"user","content":"q"},{"role":"user","content":"again"},
          {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"},{"type":"text","text":"more"}]},
          {"role":"system","content":"mid-way"}]})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},"temperature":0.5})",
       "`temperature` may only be set to 1"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},"top_k":5})",
       "`top_k` must be unset"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},"top_p":0.9})",
       "`top_p` must be greater than or equal to 0.95"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},
          "tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"any"}})",
       "tool_choice forces tool use"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},
          "tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"f"}})",
       "tool_choice forces tool use"},
      {"/v1/messages", R"({"max_tokens":2000,"messages":[],"thinking":{"type":"enabled","budget_tokens":1024},"temperature":1,
          "top_p":0.95,"tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"}})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[],"thinking":{"type":"disabled"},"temperature":0.5,"top_k":5,
          "tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"any"}})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":2000,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       "messages.1.content.0.type: Expected `thinking` or `redacted_thinking`, but found `text`"},
      {"/v1/messages", R"({"max_tokens":2000,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":2000,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]},
          {"role":"assistant","content":"Done."},{"role":"user","content":"next"}]})",
       nullptr},
      {"/v1/messages", R"({"max_tokens":16,"messages":[{"role":"user","content":"q"},
          {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
       nullptr},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"function","name":"f","parameters":{}},{"type":"web_search"}]})",
       nullptr},
      {"/v1/responses", R"({"input":[{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":""}]})",
       "input[0].encrypted_content"},
      {"/v1/responses", R"({"input":[{"type":"reasoning","summary":[],"encrypted_content":"e"},
          {"type":"reasoning","id":"rs_2","summary":[{"type":"summary_text","text":"t"}]}]})",
       nullptr},
      {"/v1/responses", R"({"input":"hi","tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
       "tools[0].function"},
      {"/v1/responses", R"({"input":"hi","tool_choice":{"type":"function","function":{"name":"f"}}})",
       "tool_choice.name"},
      {"/v1/chat/completions", R"({"model":"m","messages":[]})", nullptr},
  };
  testkit::FakeUpstream fake;
  // Accepted rows receive this default answer, so a status of 200 means that the fake's checks let
  // the body through.
  fake.set_default(UpstreamAnswer::json(200, "{}"));
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace with path and body is what tells them
    // apart.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = testkit::fetch({.url = fake.url(c.path), .method = "POST", .body = c.body,
                                 .headers = {"Content-Type: application/json"}});
    if (c.refusal == nullptr) {
      EXPECT_EQ(res.status, 200) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 400);
    const Json refusal = parsed(res.body);
    // Only the Messages dialect is expected to have the outer type "error"; the error object
    // checked below is common to the refusals of every path. The string_view makes this a
    // comparison of text, where two plain char pointers would compare addresses.
    const bool anthropic = std::string_view(c.path) == "/v1/messages";
    if (anthropic) {
      EXPECT_EQ(refusal.value("type", ""), "error") << res.body;
    }
    const Json* error = util::member(refusal, "error");
    // The pointer is dereferenced next, so a missing error object has to stop here. That ends the
    // whole test, and the remaining rows are not run.
    ASSERT_NE(error, nullptr) << res.body;
    EXPECT_EQ(error->value("type", ""), "invalid_request_error");
    // The table holds only a piece of each message, so the wording around it may change without
    // breaking the row.
    EXPECT_NE(error->value("message", "").find(c.refusal), std::string::npos) << res.body;
  }
  // Refused and accepted requests both count, one for each row. The last check of this test
  // depends on that to find its request by index.
  EXPECT_EQ(fake.request_count(), std::size(cases));

  // A refused request is recorded, and the scripted answer waits for the next request.
  fake.push(UpstreamAnswer::json(200, R"({"queued":true})"));
  auto post = [&](const char* body) {
    return testkit::fetch({.url = fake.url("/v1/messages"), .method = "POST", .body = body,
                             .headers = {"Content-Type: application/json"}});
  };
  // This body lacks max_tokens and is refused. It has to be sent before the valid one to show that
  // a refusal does not use up the queued answer.
  EXPECT_EQ(post(R"({"messages":[]})").status, 400);
  auto taken = post(R"({"max_tokens":1,"messages":[]})");
  EXPECT_EQ(taken.status, 200);
  // The queued body, and not the default "{}", shows that the answer was still waiting after the
  // refusal.
  EXPECT_EQ(taken.body, R"({"queued":true})");
  // The table's rows fill the indexes below std::size(cases), so this index is the first request
  // after them, the refused one.
  EXPECT_EQ(fake.requests().at(std::size(cases)).body, R"({"messages":[]})");
}

}  // namespace
