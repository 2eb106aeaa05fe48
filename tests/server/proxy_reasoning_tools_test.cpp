// A reasoning model that uses tools, through the real server, with the strict fake provider
// refusing what a real one refuses: an Anthropic client with thinking on a Responses provider
// across chained tool rounds (its thinking must come back to the provider signed, and thinking
// it cannot sign must not break the turn), and OpenAI clients asking a Messages provider for a
// reasoning effort (thinking only where the provider takes it, with room left for the answer).
#include <gtest/gtest.h>

#include <string>

#include "core/protocol/api_protocol.h"
#include "core/stream/materialize.h"
#include "proxy_fixture.h"
#include "support/json_text.h"

namespace {

using namespace proxy_test;
using testkit::parsed;
using util::Json;

// ---- Responses provider answers ----

Json responses_reply(Json output) {
  return {{"id", "resp_tools_01"},
          {"object", "response"},
          {"created_at", 1765500000},
          {"status", "completed"},
          {"model", "gpt-test"},
          {"output", std::move(output)},
          {"usage", {{"input_tokens", 30}, {"output_tokens", 12}, {"total_tokens", 42}}}};
}

// The output of tool round `round`: reasoning with its summary and encrypted form, then one call
// of Read for `path`.
Json read_round_output(int round, const std::string& path) {
  const std::string n = std::to_string(round);
  return Json::array(
      {{{"type", "reasoning"},
        {"id", "rs_" + n},
        {"summary", Json::array({{{"type", "summary_text"}, {"text", "Read " + path + " next."}}})},
        {"encrypted_content", "enc-" + n}},
       {{"type", "function_call"},
        {"id", "fc_" + n},
        {"call_id", "call_" + n},
        {"name", "Read"},
        {"arguments", Json{{"file_path", path}}.dump()},
        {"status", "completed"}}});
}

Json answer_output(const std::string& text) {
  return Json::array({{{"type", "message"},
                       {"id", "msg_done"},
                       {"status", "completed"},
                       {"role", "assistant"},
                       {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}}});
}

// The reply as a Responses provider streams it: each item opened, its text or arguments as one
// delta, the finished item, then the whole reply in response.completed.
std::string responses_stream_of(const Json& output) {
  std::string text;
  int sequence = 0;
  auto event = [&](Json data) {
    data["sequence_number"] = sequence++;
    text += "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  };
  Json opening = responses_reply(Json::array());
  opening["status"] = "in_progress";
  event({{"type", "response.created"}, {"response", opening}});
  for (std::size_t i = 0; i < output.size(); ++i) {
    const Json& item = output[i];
    const std::string type = item.at("type");
    Json added = item;
    if (type == "reasoning") {
      added["summary"] = Json::array();
      added.erase("encrypted_content");
    } else if (type == "function_call") {
      added["arguments"] = "";
    } else {
      added["content"] = Json::array();
    }
    event({{"type", "response.output_item.added"}, {"output_index", i}, {"item", added}});
    Json delta = {{"item_id", item.at("id")}, {"output_index", i}};
    if (type == "reasoning") {
      delta.update({{"type", "response.reasoning_summary_text.delta"}, {"summary_index", 0},
                    {"delta", item.at("summary").at(0).at("text")}});
    } else if (type == "function_call") {
      delta.update({{"type", "response.function_call_arguments.delta"}, {"delta", item.at("arguments")}});
    } else {
      delta.update({{"type", "response.output_text.delta"}, {"content_index", 0},
                    {"delta", item.at("content").at(0).at("text")}});
    }
    event(delta);
    event({{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
  }
  event({{"type", "response.completed"}, {"response", responses_reply(output)}});
  return text;
}

UpstreamAnswer responses_answer(const Json& output, bool stream) {
  if (stream) return UpstreamAnswer::sse(responses_stream_of(output));
  return UpstreamAnswer::json(200, responses_reply(output).dump());
}

// The message the client holds once the reply is over, streamed or not (as the SDKs assemble it).
Json client_message(const FetchResponse& res, bool stream) {
  if (!stream) return parsed(res.body);
  auto whole = stream::materialize_stream_response(ApiProtocol::Anthropic, res.body);
  return whole ? parsed(*whole) : Json();
}

// The body the provider received for request `index`.
Json provider_received(ProxyGateway& gw, std::size_t index) {
  const auto seen = gw.fake().requests();
  if (seen.size() <= index) return Json();
  return parsed(seen[index].body);
}

constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A coding agent with thinking on, as it talks to a Messages provider, routed to a Responses
// provider: five Read rounds and a Read of a PNG, each answer's thinking (signed with the
// provider's encrypted reasoning) sent back with the history. The history opens with thinking
// the provider never signed (an empty signature, none at all, a redacted block), as a session
// that began on another model holds.
TEST(ReasoningToolRounds, AnthropicClientOnAResponsesProviderSendsItsSignedThinkingBack) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
      c.providers.push_back(fake_provider(fake, "responses", "openai-responses", {"gpt-test"}));
    });
    const std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "shot.png"};
    Json request = Json::parse(R"({
      "model": "gpt-test", "max_tokens": 32000, "temperature": 1,
      "thinking": {"type": "enabled", "budget_tokens": 31999},
      "system": [{"type": "text", "text": "You are a coding agent."}],
      "metadata": {"user_id": "user-1"},
      "tools": [{"name": "Read", "description": "Read a file",
                 "input_schema": {"type": "object", "properties": {"file_path": {"type": "string"}}, "required": ["file_path"]}}],
      "messages": [
        {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "Greet back.", "signature": ""},
                                          {"type": "thinking", "thinking": "Unsigned."},
                                          {"type": "redacted_thinking", "data": "opaque"},
                                          {"type": "text", "text": "Hi!"}]},
        {"role": "user", "content": "Read the files and the screenshot."}]})");
    request["stream"] = stream;

    for (std::size_t round = 0; round <= paths.size(); ++round) {
      SCOPED_TRACE("request " + std::to_string(round));
      const bool last = round == paths.size();
      gw.fake().push(responses_answer(last ? answer_output("All read.") : read_round_output(round, paths[round]), stream));
      auto res = gw.post("/v1/messages", request);
      ASSERT_EQ(res.status, 200) << res.body;

      const Json sent = provider_received(gw, round);
      EXPECT_EQ(sent.at("include"), Json::array({"reasoning.encrypted_content"})) << sent.dump();
      EXPECT_EQ(sent.at("store"), false);
      std::size_t reasoning_items = 0;
      for (const auto& item : sent.at("input")) {
        if (item.value("type", "") != "reasoning") continue;
        EXPECT_EQ(item.value("encrypted_content", ""), "enc-" + std::to_string(reasoning_items)) << item.dump();
        ++reasoning_items;
      }
      EXPECT_EQ(reasoning_items, round) << sent.dump();

      const Json message = client_message(res, stream);
      ASSERT_TRUE(message.contains("content")) << res.body;
      if (last) {
        EXPECT_EQ(message.at("content").back().value("text", ""), "All read.") << message.dump();
        break;
      }
      const Json& content = message.at("content");
      ASSERT_EQ(content.size(), 2u) << message.dump();
      EXPECT_EQ(content.at(0).value("type", ""), "thinking");
      EXPECT_EQ(content.at(0).value("signature", ""), "enc-" + std::to_string(round)) << message.dump();
      EXPECT_EQ(content.at(1).value("id", ""), "call_" + std::to_string(round)) << message.dump();

      Json result = {{"type", "tool_result"}, {"tool_use_id", content.at(1).at("id")}};
      if (paths[round].ends_with(".png")) {
        result["content"] = Json::array(
            {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}}});
      } else {
        result["content"] = "contents of " + paths[round];
      }
      request["messages"].push_back({{"role", "assistant"}, {"content", content}});
      request["messages"].push_back({{"role", "user"}, {"content", Json::array({result})}});
    }

    // The screenshot reached the provider as an image.
    const Json input = provider_received(gw, paths.size()).at("input");
    const Json& png_output = input.back();
    ASSERT_EQ(png_output.value("type", ""), "function_call_output") << png_output.dump();
    EXPECT_EQ(png_output.at("output").at(0).value("type", ""), "input_image") << png_output.dump();
  }
}

// OpenAI clients asking a Messages provider for a reasoning effort. Thinking is added only where
// the provider takes it: not beside a sampling setting or tool choice refused together with it
// (the client's settings stay), not when the last assistant turn made tool calls without signed
// thinking (Chat history cannot carry it); and with room left for the answer: the budget plus
// 4096 when the gateway picks the limit, at most half of the client's own limit.
TEST(ReasoningEffortOnAMessagesProvider, ThinkingOnlyWhereTheProviderTakesIt) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;      // without the model
    const char* thinking;  // what the provider is sent as `thinking`, or nullptr for none
    int max_tokens;
  };
  const Case cases[] = {
      {"chat, no limit: the budget and the answer's room", "/v1/chat/completions",
       R"({"reasoning_effort": "high", "messages": [{"role": "user", "content": "q"}]})",
       R"({"type": "enabled", "budget_tokens": 16384})", 20480},
      {"chat, a limit whose half is below the smallest budget", "/v1/chat/completions",
       R"({"reasoning_effort": "high", "max_completion_tokens": 2000, "messages": [{"role": "user", "content": "q"}]})",
       nullptr, 2000},
      {"responses, a budget of half the limit", "/v1/responses",
       R"({"reasoning": {"effort": "high"}, "max_output_tokens": 10000, "input": "q"})",
       R"({"type": "enabled", "budget_tokens": 5000})", 10000},
      {"chat, a temperature", "/v1/chat/completions",
       R"({"reasoning_effort": "low", "temperature": 0.3, "messages": [{"role": "user", "content": "q"}]})", nullptr,
       4096},
      {"chat, a required tool", "/v1/chat/completions",
       R"({"reasoning_effort": "low", "tool_choice": "required", "tools": [{"type": "function", "function": {"name": "f"}}],
           "messages": [{"role": "user", "content": "q"}]})",
       nullptr, 4096},
      {"responses, a named tool", "/v1/responses",
       R"({"reasoning": {"effort": "low"}, "tool_choice": {"type": "function", "name": "f"},
           "tools": [{"type": "function", "name": "f"}], "input": "q"})",
       nullptr, 4096},
      {"responses, a temperature", "/v1/responses",
       R"({"reasoning": {"effort": "medium"}, "temperature": 0, "input": "q"})", nullptr, 4096},
      {"chat, the tool turn under way", "/v1/chat/completions",
       R"({"reasoning_effort": "medium", "tools": [{"type": "function", "function": {"name": "f"}}], "messages": [
           {"role": "user", "content": "q"},
           {"role": "assistant", "content": null, "reasoning_content": "plan",
            "tool_calls": [{"id": "toolu_1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
           {"role": "tool", "tool_call_id": "toolu_1", "content": "r"}]})",
       nullptr, 4096},
      {"responses, the tool turn under way with unsigned reasoning", "/v1/responses",
       R"({"reasoning": {"effort": "medium"}, "tools": [{"type": "function", "name": "f"}], "input": [
           {"role": "user", "content": "q"},
           {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "plan"}]},
           {"type": "function_call", "call_id": "toolu_1", "name": "f", "arguments": "{}"},
           {"type": "function_call_output", "call_id": "toolu_1", "output": "r"}]})",
       nullptr, 4096},
      {"responses, the tool turn under way with signed reasoning", "/v1/responses",
       R"({"reasoning": {"effort": "low"}, "tools": [{"type": "function", "name": "f"}], "input": [
           {"role": "user", "content": "q"},
           {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "plan"}], "encrypted_content": "sig-1"},
           {"type": "function_call", "call_id": "toolu_1", "name": "f", "arguments": "{}"},
           {"type": "function_call_output", "call_id": "toolu_1", "output": "r"}]})",
       R"({"type": "enabled", "budget_tokens": 1024})", 5120},
  };
  ProxyGateway gw([](config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
    c.providers.push_back(fake_provider(fake, "claude", "anthropic", {"claude-test"}));
  });
  gw.fake().set_default(UpstreamAnswer::anthropic_message("Done."));
  std::size_t sent_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::parse(c.body);
    body["model"] = "claude-test";
    auto res = gw.post(c.path, body);
    const Json sent = provider_received(gw, sent_index++);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("Done."), std::string::npos) << res.body;
    if (c.thinking == nullptr) {
      EXPECT_FALSE(sent.contains("thinking")) << sent.dump();
    } else {
      EXPECT_EQ(sent.value("thinking", Json()), Json::parse(c.thinking)) << sent.dump();
    }
    EXPECT_EQ(sent.value("max_tokens", Json()), c.max_tokens) << sent.dump();
    // The client's own settings stay as it sent them.
    if (body.contains("temperature")) {
      EXPECT_EQ(sent.value("temperature", Json()), body.at("temperature"));
    }
    if (body.contains("tool_choice")) {
      EXPECT_TRUE(sent.contains("tool_choice")) << sent.dump();
    }
  }
}

}  // namespace
