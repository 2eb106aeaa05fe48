// Provider connection test: the request it builds and how replies are judged.
#include <gtest/gtest.h>

#include "core/admin/provider_test.h"
#include "core/config/codec.h"
#include "support/config_text.h"

namespace {

using testkit::config_from_text;

// The body read as the provider test route reads it.
admin::ProviderTestBody test_body(const char* json) {
  // Reading goes in two steps, the JSON parse and then the body reader. If either one refuses, the
  // test is marked failed with the JSON in the message, and an empty body is returned so that no
  // empty result is dereferenced.
  auto root = config::parse_source_json(json);
  EXPECT_TRUE(root) << json;
  if (!root) return {};
  auto body = admin::read_provider_test_body(*root, json);
  EXPECT_TRUE(body) << json << ": " << (body ? "" : body.error().message);
  return body ? *body : admin::ProviderTestBody{};
}

// The four providers differ in where the model and the URL come from. "chat" has only a models
// list and sends its first id, "m". "ant" has an empty defaultModel and "resp" a filled one, while
// "none" has neither. The base URL of "resp" already ends in the endpoint path.
TEST(ProviderTest, PlanBuildsTheFixedRequest) {
  auto config = config_from_text(R"({"providers": [
      {"id": "chat", "baseUrl": "http://h", "models": [{"id": "m"}]},
      {"id": "ant", "baseUrl": "http://h", "type": "anthropic", "defaultModel": "", "apiKey": "k", "authMode": "apiKey"},
      {"id": "resp", "baseUrl": "http://h/v1/responses", "defaultModel": "r"},
      {"id": "none", "baseUrl": "http://h"}]})");
  // Flattens a plan that ends early into one comparable string. The text "<sent>" would mean that
  // a request was built after all, so it can never match an expectation below.
  auto early = [&](const char* id) {
    auto plan = admin::plan_provider_test(config, id, {});
    if (plan) return std::string("<sent>");
    const auto& reply = plan.error();
    // An early end has two forms: a refusal, which has its own HTTP status, and a finished test
    // result, which the caller gets as a normal 200 reply.
    if (reply.refusal) return std::to_string(reply.refusal->status) + " " + reply.refusal->message;
    return "200 " + util::dump_json(reply.result);
  };
  EXPECT_EQ(early("missing"), "404 Provider not found");
  EXPECT_EQ(early("none"), R"(200 {"ok":false,"status":0,"statusText":"No model configured for provider"})");

  // For providers whose plan must succeed. The body goes through test_body, so the header and
  // query cases below are read from JSON text just as a caller would send them.
  auto plan = [&](const char* id, const char* body_json) {
    auto planned = admin::plan_provider_test(config, id, test_body(body_json));
    EXPECT_TRUE(planned) << id;
    return planned ? std::move(planned).value() : admin::ProviderTestRequest{};
  };
  // The header name and the query both carry outer spaces that must be gone in the request, and
  // the query's own question mark must not be doubled. The value of x-bad holds a line break,
  // which would split the header, so that header has to be dropped.
  auto chat = plan("chat", R"({"headers": {" Authorization ": "Bearer caller", "x-bad": "a\nb", "bad name": "v"},
                               "query": " ?beta=true "})");
  EXPECT_EQ(chat.request.url, "http://h/v1/chat/completions?beta=true");
  EXPECT_EQ(chat.request.body,
            R"({"messages":[{"content":"你好，这是一次连接测试。请简短回应以确认服务可用。","role":"user"}],"model":"m","stream":false,"temperature":0})");
  EXPECT_EQ(*chat.request.headers.first("authorization"), "Bearer caller");
  // The caller did not send this header, so it comes from the plan, here even on a chat
  // completions request.
  EXPECT_EQ(*chat.request.headers.first("anthropic-beta"),
            "claude-code-20250219,interleaved-thinking-2025-05-14,fine-grained-tool-streaming-2025-05-14");
  EXPECT_FALSE(chat.request.headers.contains("x-bad"));

  // With authMode "apiKey" the provider's key travels as x-api-key. The caller's authorization
  // header is kept beside it, so both credentials are sent.
  auto ant = plan("ant", R"({"headers": {"authorization": "Bearer caller"}})");
  EXPECT_EQ(ant.dialect, ApiProtocol::Anthropic);
  // An empty defaultModel still counts as a configured model and is sent as "". Only a provider
  // with no model setting at all, such as "none", stops early.
  EXPECT_EQ(ant.request.body,
            R"({"max_tokens":256,"messages":[{"content":[{"text":"You are a connection diagnostic assistant.","type":"text"},)"
            R"({"text":"你好，这是一次连接测试。请简短回应以确认服务可用。","type":"text"}],"role":"user"}],"model":"","stream":false,"temperature":0})");
  EXPECT_EQ(*ant.request.headers.first("x-api-key"), "k");
  EXPECT_EQ(*ant.request.headers.first("authorization"), "Bearer caller");

  // The endpoint path is already in the base URL, so it is not added again, and the dialect is
  // Responses although the provider names no type. In the query the space becomes %20 and the line
  // break %0D%0A, which keeps it from ending the request line, while "=" and ":" stay as they are.
  auto resp = plan("resp", R"({"query": "a=1 b\r\nX: y"})");
  EXPECT_EQ(resp.dialect, ApiProtocol::OpenAiResponses);
  EXPECT_EQ(resp.request.url, "http://h/v1/responses?a=1%20b%0D%0AX:%20y");
  EXPECT_EQ(resp.request.body,
            R"({"input":[{"content":[{"text":"你好，这是一次连接测试。请简短回应以确认服务可用。","type":"input_text"}],"role":"user"}],"model":"r","stream":false,"temperature":0})");
}

TEST(ProviderTest, ClassificationTable) {
  // Each of these characters takes three UTF-8 bytes, so the text is 900 bytes long. The last row
  // expects the first 600 bytes, which are 200 characters: the sample is cut by characters and
  // never inside one.
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "中";
    return s;
  }();
  struct Case {
    ApiProtocol dialect;
    unsigned status;
    std::string body;
    std::string result;
  };
  // Results are compared as JSON text, so a missing "sample" differs from a null one: it is
  // missing for error statuses and invalid JSON, and null when the reply held no text. In chat
  // replies a null content, or a list without text, falls back to "text", but a blank content
  // string does not. Text parts are joined with a line break.
  const Case cases[] = {
      {ApiProtocol::OpenAiChat, 401, R"( {"error": "only authorized for use with Claude Code"})",
       R"({"durationMs":5,"ok":false,"status":401,"statusText":"测试请求被拒绝：该凭证仅授权在 Claude Code 内使用。请直接在 IDE 中发起一次对话确认真实连通性。"})"},
      {ApiProtocol::OpenAiChat, 401, " {\"error\": 1} ", R"({"durationMs":5,"ok":false,"status":401,"statusText":" {\"error\": 1} "})"},
      {ApiProtocol::OpenAiChat, 500, " \n", R"({"durationMs":5,"ok":false,"status":500,"statusText":"Upstream error"})"},
      {ApiProtocol::OpenAiChat, 200, R"({"choices":[{"message":{"content":null},"text":" pong "}]})",
       R"({"durationMs":5,"ok":true,"sample":"pong","status":200,"statusText":"OK"})"},
      {ApiProtocol::OpenAiChat, 200, R"({"choices":[{"message":{"content":[" ",{"text":""}]},"text":"pong"}]})",
       R"({"durationMs":5,"ok":true,"sample":"pong","status":200,"statusText":"OK"})"},
      {ApiProtocol::OpenAiChat, 200, R"({"choices":[{"message":{"content":"  "},"text":"pong"}]})",
       R"({"durationMs":5,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {ApiProtocol::Anthropic, 200, R"({"content":[{"type":"tool_use","id":"t"}]})",
       R"({"durationMs":5,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {ApiProtocol::Anthropic, 200, R"({"content":[{"type":"text","text":" a"},{"type":"text","text":"b "}]})",
       R"({"durationMs":5,"ok":true,"sample":"a\nb","status":200,"statusText":"OK"})"},
      {ApiProtocol::OpenAiResponses, 200, R"({"output":[{"content":[{"text":" a "},{"text":" b "}]}]})",
       R"({"durationMs":5,"ok":true,"sample":"a\nb","status":200,"statusText":"OK"})"},
      {ApiProtocol::OpenAiResponses, 200, R"({"output_text":" x ","output":[]})",
       R"({"durationMs":5,"ok":true,"sample":"x","status":200,"statusText":"OK"})"},
      {ApiProtocol::OpenAiChat, 200, " plain text ",
       R"J({"durationMs":5,"ok":true,"sample":"plain text","status":200,"statusText":"OK (text response)"})J"},
      {ApiProtocol::Anthropic, 200, "plain text", R"({"durationMs":5,"ok":false,"status":200,"statusText":"Invalid JSON response"})"},
      {ApiProtocol::OpenAiChat, 200, "", R"({"durationMs":5,"ok":false,"sample":null,"status":200,"statusText":"Empty response"})"},
      {ApiProtocol::OpenAiChat, 200, R"({"choices":[{"message":{"content":")" + chinese300 + R"("}}]})",
       R"({"durationMs":5,"ok":true,"sample":")" + chinese300.substr(0, 600) + R"(","status":200,"statusText":"OK"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::dump_json(admin::classify_provider_test(c.dialect, c.status, c.body, 5)), c.result) << c.body;
  }
  // When no reply arrived, status 0 marks that there was no HTTP answer, and the transport's
  // message is passed on unchanged.
  EXPECT_EQ(util::dump_json(admin::provider_test_send_failure(3, "Couldn't connect to server")),
            R"({"durationMs":3,"ok":false,"status":0,"statusText":"Couldn't connect to server"})");
}

}  // namespace
