// Streams for the streamed-reply tests: one short answer per dialect, the request bodies that
// ask for them, and readers for what a client received (events, their text) and for the
// accounting a streamed reply leaves behind (activity counts).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/app_state.h"
#include "core/protocol/api_protocol.h"
#include "core/stream/transformer.h"
#include "proxy_fixture.h"
#include "support/files.h"
#include "core/util/json.h"

namespace proxy_stream_test {

// One short answer per dialect, its text in two pieces (`first` then `second`); the usage
// numbers are those of input_tokens_of and kOutputTokens, reported at the end (the Anthropic
// one in its message_delta, which repeats the input of its message_start).
inline constexpr std::int64_t kOutputTokens = 9;

// A provider stream of streams/<name>_two_texts.sse, whose answer is `first` then `second`
// in two deltas; `early_usage` fills the chat stream's {early_usage} slot.
inline std::string two_texts_stream(std::string_view name, const std::string& first, const std::string& second,
                                    std::string_view early_usage = "") {
  std::string text = testkit::read_file(proxy_test::stream_file(std::string(name) + "_two_texts"));
  text = stream::replace_all(text, "{early_usage}", early_usage);
  text = stream::replace_all(text, "{first}", first);
  return stream::replace_all(text, "{second}", second);
}

inline std::string anthropic_stream(const std::string& first = "Hello", const std::string& second = " world") {
  return two_texts_stream("anthropic", first, second);
}

// With `early_usage` the first chunk already reports the prompt's tokens and one output
// token, as providers that send usage on every chunk do.
inline std::string chat_stream(const std::string& first = "Hello", const std::string& second = " world",
                               bool early_usage = false) {
  return two_texts_stream("chat", first, second,
                          early_usage ? R"(,"usage":{"prompt_tokens":11,"completion_tokens":1,"total_tokens":12})" : "");
}

inline std::string responses_stream(const std::string& first = "Hello", const std::string& second = " world") {
  return two_texts_stream("responses", first, second);
}

inline std::string stream_of(ApiProtocol protocol, const std::string& first = "Hello",
                             const std::string& second = " world") {
  switch (protocol) {
    case ApiProtocol::Anthropic:
      return anthropic_stream(first, second);
    case ApiProtocol::OpenAiChat:
      return chat_stream(first, second);
    case ApiProtocol::OpenAiResponses:
      return responses_stream(first, second);
  }
  return anthropic_stream(first, second);
}

inline std::int64_t input_tokens_of(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::Anthropic:
      return 25;
    case ApiProtocol::OpenAiChat:
      return 11;
    case ApiProtocol::OpenAiResponses:
      return 13;
  }
  return 0;
}

// The byte offsets where each event of `stream` ends, but the last.
inline std::vector<std::size_t> event_boundaries(std::string_view stream) {
  std::vector<std::size_t> out;
  for (std::size_t at = stream.find("\n\n"); at != std::string_view::npos; at = stream.find("\n\n", at + 2)) {
    if (at + 2 < stream.size()) out.push_back(at + 2);
  }
  return out;
}

// What a Chat client that did not ask for usage receives of a passed-through Chat stream: the
// provider's events without the usage-only chunk.
inline std::string without_usage_chunk(const std::string& stream) {
  std::vector<std::size_t> ends = event_boundaries(stream);
  ends.push_back(stream.size());
  std::string out;
  std::size_t from = 0;
  for (std::size_t end : ends) {
    const std::string event = stream.substr(from, end - from);
    const bool usage_only = event.find("\"choices\":[]") != std::string::npos &&
                            event.find("\"usage\":{") != std::string::npos;
    if (!usage_only) out += event;
    from = end;
  }
  return out;
}

// The route a client of `protocol` posts to, and a streaming request for `model` there
// (no model member when `model` is empty).
inline std::string path_of(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::Anthropic:
      return "/v1/messages";
    case ApiProtocol::OpenAiChat:
      return "/v1/chat/completions";
    case ApiProtocol::OpenAiResponses:
      return "/v1/responses";
  }
  return "/v1/messages";
}

inline util::Json stream_request(ApiProtocol protocol, const std::string& model) {
  util::Json body;
  if (protocol == ApiProtocol::OpenAiResponses) {
    body = util::Json{{"stream", true}, {"input", "hi"}};
  } else {
    body = util::Json{{"stream", true}, {"messages", util::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    if (protocol == ApiProtocol::Anthropic) body["max_tokens"] = 64;
  }
  if (!model.empty()) body["model"] = model;
  return body;
}

// One server-sent event as the client received it.
struct ClientEvent {
  std::string name;  // empty without an "event:" line
  std::string data;
};

inline std::vector<ClientEvent> parse_events(std::string_view body) {
  std::vector<ClientEvent> out;
  std::size_t from = 0;
  while (from < body.size()) {
    std::size_t end = body.find("\n\n", from);
    std::string_view block = body.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    ClientEvent event;
    std::size_t line_from = 0;
    while (line_from <= block.size()) {
      std::size_t line_end = block.find('\n', line_from);
      std::string_view line = block.substr(line_from, line_end == std::string_view::npos ? std::string_view::npos
                                                                                           : line_end - line_from);
      if (line.starts_with("event: ")) event.name = std::string(line.substr(7));
      if (line.starts_with("data: ")) event.data += std::string(line.substr(6));
      if (line_end == std::string_view::npos) break;
      line_from = line_end + 1;
    }
    if (!event.name.empty() || !event.data.empty()) out.push_back(std::move(event));
    if (end == std::string_view::npos) break;
    from = end + 2;
  }
  return out;
}

inline std::vector<std::string> event_names(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// What each event is: its name, else the "type" member of its data, else its data ("[DONE]").
inline std::vector<std::string> event_types(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (!e.name.empty()) {
      out.push_back(e.name);
      continue;
    }
    auto value = util::parse_json(e.data);
    out.push_back(value && value->is_object() && value->contains("type") ? value->value("type", "") : e.data);
  }
  return out;
}

// The answer text a client of `protocol` assembles from the events it received.
inline std::string answer_text(ApiProtocol protocol, const std::vector<ClientEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    auto value = util::parse_json(event.data);
    if (!value || !value->is_object()) continue;
    const util::Json& v = *value;
    switch (protocol) {
      case ApiProtocol::Anthropic:
        if (v.value("type", "") == "content_block_delta" && v["delta"].value("type", "") == "text_delta") {
          text += v["delta"].value("text", "");
        }
        break;
      case ApiProtocol::OpenAiChat:
        if (v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
          const util::Json& delta = v["choices"][0]["delta"];
          if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
            text += delta["content"].get<std::string>();
          }
        }
        break;
      case ApiProtocol::OpenAiResponses:
        if (v.value("type", "") == "response.output_text.delta") text += v.value("delta", "");
        break;
    }
  }
  return text;
}

// The answer text of a stored (materialised) reply of `protocol`.
inline std::string stored_text(ApiProtocol protocol, const std::string& stored) {
  auto value = util::parse_json(stored);
  if (!value || !value->is_object()) return "<not JSON: " + stored + ">";
  const util::Json& v = *value;
  std::string text;
  switch (protocol) {
    case ApiProtocol::Anthropic:
      for (const auto& block : v.value("content", util::Json::array())) {
        if (block.value("type", "") == "text") text += block.value("text", "");
      }
      break;
    case ApiProtocol::OpenAiChat:
      if (v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
        text = v["choices"][0]["message"].value("content", "");
      }
      break;
    case ApiProtocol::OpenAiResponses:
      for (const auto& item : v.value("output", util::Json::array())) {
        const std::string type = item.value("type", "");
        if (type != "message") continue;
        for (const auto& part : item.value("content", util::Json::array())) {
          if (part.value("type", "") == "output_text") text += part.value("text", "");
        }
      }
      break;
  }
  return text;
}

inline std::size_t header_count(const testkit::FetchResponse& res, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : res.headers) {
    if (k == name) ++n;
  }
  return n;
}

// A gateway with one provider per dialect on the fake: "claude-test" (Anthropic), "gpt-chat"
// (Chat Completions), "gpt-resp" (Responses).
inline void three_providers(config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
  c.providers.push_back(proxy_test::fake_provider(fake, "anth", "anthropic", {"claude-test"}));
  c.providers.push_back(proxy_test::fake_provider(fake, "chat", "openai", {"gpt-chat"}));
  c.providers.push_back(proxy_test::fake_provider(fake, "resp", "openai-responses", {"gpt-resp"}));
}

inline std::string model_for(ApiProtocol upstream) {
  switch (upstream) {
    case ApiProtocol::Anthropic:
      return "claude-test";
    case ApiProtocol::OpenAiChat:
      return "gpt-chat";
    case ApiProtocol::OpenAiResponses:
      return "gpt-resp";
  }
  return "claude-test";
}

inline std::string endpoint_of(ApiProtocol client) { return client == ApiProtocol::Anthropic ? "anthropic" : "openai"; }

// A client's dialect and its provider's: the same for a passed-through stream.
struct DialectPair {
  ApiProtocol client;
  ApiProtocol upstream;
};

// Every route a streamed request can take: the three same-dialect ones, then the translated.
inline constexpr DialectPair kPairs[] = {
    {ApiProtocol::Anthropic, ApiProtocol::Anthropic},
    {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat},
    {ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses},
    {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
    {ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
    {ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
    {ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
};

inline std::string pair_name(const DialectPair& p) {
  return fmt::format("{} client, {} provider", api_protocol_name(p.client), api_protocol_name(p.upstream));
}

// Test names for (HTTP/2, translated) parameters.
inline std::string combination_name(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  return std::string(std::get<0>(info.param) ? "h2c" : "http1") + (std::get<1>(info.param) ? "_translated" : "_plain");
}

}  // namespace proxy_stream_test
