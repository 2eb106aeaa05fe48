// Translated streams read the way real clients read them. Every fixture of a mode is run
// through the transformer and then through a reader that applies the rules of that client's
// SDK stream accumulator (the openai package's Responses and Chat accumulators, the Anthropic
// message stream), failing on any event such a reader would reject or misplace.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/convert/responses.h"
#include "core/stream/materialize.h"
#include "core/stream/transformer.h"
#include "stream_fixture.h"
#include "core/util/json.h"

namespace {

using stream::CrossProtocolStreamTransformer;
using util::Json;

std::vector<Json> translate(ApiProtocol client, ApiProtocol upstream, const std::string& text,
                            const std::vector<std::string>& custom_tools = {}) {
  auto created = CrossProtocolStreamTransformer::create(client, upstream, "client-model");
  EXPECT_TRUE(created.has_value());
  auto transformer = std::move(created).value();
  transformer.set_custom_tool_names(custom_tools);
  std::string out = stream_test::join(transformer.push(text));
  out += stream_test::join(transformer.finish());
  return stream::sse_data_events(out);
}

// ---- Responses client ----

// What a Responses client ends up with: the snapshot its accumulator built and the final
// response the terminal event carried.
struct ResponsesRead {
  Json snapshot;
  Json final_response;
  std::string output_text;
  std::string terminal_type;
};

const std::set<std::string> kResponsesEventTypes = {
    "response.created",
    "response.in_progress",
    "response.output_item.added",
    "response.output_item.done",
    "response.content_part.added",
    "response.content_part.done",
    "response.output_text.delta",
    "response.output_text.done",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
    "response.custom_tool_call_input.delta",
    "response.custom_tool_call_input.done",
    "response.reasoning_summary_part.added",
    "response.reasoning_summary_part.done",
    "response.reasoning_summary_text.delta",
    "response.reasoning_summary_text.done",
    "response.completed",
    "response.incomplete",
    "response.failed",
};

std::string id_prefix_for(const std::string& item_type) {
  if (item_type == "message") return "msg_";
  if (item_type == "function_call") return "fc_";
  if (item_type == "custom_tool_call") return "ctc_";
  if (item_type == "reasoning") return "rs_";
  return "?";
}

// Applies the events as the SDK's accumulator does; every broken expectation is a failure.
void read_responses_stream(const std::vector<Json>& events, ResponsesRead& read) {
  uint64_t expected_sequence = 0;
  for (const Json& event : events) {
    SCOPED_TRACE(event.dump());
    const std::string type = event.value("type", "");
    EXPECT_TRUE(kResponsesEventTypes.contains(type)) << "non-standard event type " << type;
    EXPECT_EQ(event.value("sequence_number", uint64_t{999999}), expected_sequence++);
    EXPECT_TRUE(read.terminal_type.empty()) << "event after the terminal event";
    if (type == "response.created") {
      EXPECT_TRUE(read.snapshot.is_null()) << "a second response.created";
      read.snapshot = event["response"];
      EXPECT_EQ(read.snapshot["object"], "response");
      EXPECT_EQ(read.snapshot["status"], "in_progress");
      EXPECT_TRUE(read.snapshot["output"].is_array() && read.snapshot["output"].empty());
      EXPECT_TRUE(read.snapshot["created_at"].is_number_integer());
      continue;
    }
    ASSERT_FALSE(read.snapshot.is_null()) << "event before response.created";
    Json& output = read.snapshot["output"];
    if (type == "response.in_progress") continue;
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
      read.terminal_type = type;
      read.final_response = event["response"];
      continue;
    }
    const uint64_t index = event.value("output_index", uint64_t{999999});
    if (type == "response.output_item.added") {
      EXPECT_EQ(index, output.size()) << "output indexes follow the order items are added";
      const Json& item = event["item"];
      const std::string item_type = item.value("type", "");
      EXPECT_EQ(item.value("id", "").rfind(id_prefix_for(item_type), 0), 0u) << item_type;
      output.push_back(item);
      continue;
    }
    ASSERT_LT(index, output.size()) << "no item at output_index";
    Json& item = output[index];
    if (type == "response.output_item.done") {
      EXPECT_EQ(event["item"]["id"], item["id"]);
      item = event["item"];
      continue;
    }
    EXPECT_EQ(event.value("item_id", ""), item.value("id", "")) << "item_id names another item";
    const std::string item_type = item.value("type", "");
    if (type == "response.content_part.added") {
      ASSERT_EQ(item_type, "message");
      EXPECT_EQ(event.value("content_index", 99u), item["content"].size());
      item["content"].push_back(event["part"]);
    } else if (type == "response.content_part.done") {
      ASSERT_LT(event.value("content_index", 99u), item["content"].size());
      item["content"][event.value("content_index", 0u)] = event["part"];
    } else if (type == "response.output_text.delta" || type == "response.output_text.done") {
      ASSERT_EQ(item_type, "message");
      ASSERT_LT(event.value("content_index", 99u), item["content"].size())
          << "output text without an active content part";
      Json& part = item["content"][event.value("content_index", 0u)];
      ASSERT_EQ(part["type"], "output_text");
      if (type == "response.output_text.delta") {
        part["text"] = part["text"].get<std::string>() + event["delta"].get<std::string>();
        read.output_text += event["delta"].get<std::string>();
      } else {
        EXPECT_EQ(event["text"], part["text"]);
      }
    } else if (type == "response.function_call_arguments.delta") {
      ASSERT_EQ(item_type, "function_call");
      item["arguments"] = item["arguments"].get<std::string>() + event["delta"].get<std::string>();
    } else if (type == "response.function_call_arguments.done") {
      ASSERT_EQ(item_type, "function_call");
      EXPECT_EQ(event["name"], item["name"]);
      item["arguments"] = event["arguments"];
    } else if (type == "response.custom_tool_call_input.delta") {
      ASSERT_EQ(item_type, "custom_tool_call");
      item["input"] = item["input"].get<std::string>() + event["delta"].get<std::string>();
    } else if (type == "response.custom_tool_call_input.done") {
      ASSERT_EQ(item_type, "custom_tool_call");
      EXPECT_EQ(event["input"], item["input"]);
    } else if (type == "response.reasoning_summary_part.added") {
      ASSERT_EQ(item_type, "reasoning");
      EXPECT_EQ(event.value("summary_index", 99u), item["summary"].size());
      item["summary"].push_back(event["part"]);
    } else if (type == "response.reasoning_summary_text.delta" ||
               type == "response.reasoning_summary_text.done" ||
               type == "response.reasoning_summary_part.done") {
      ASSERT_EQ(item_type, "reasoning");
      ASSERT_LT(event.value("summary_index", 99u), item["summary"].size());
      Json& part = item["summary"][event.value("summary_index", 0u)];
      if (type == "response.reasoning_summary_text.delta") {
        part["text"] = part["text"].get<std::string>() + event["delta"].get<std::string>();
      } else if (type == "response.reasoning_summary_text.done") {
        EXPECT_EQ(event["text"], part["text"]);
      } else {
        part = event["part"];
      }
    }
  }
  EXPECT_FALSE(read.terminal_type.empty()) << "no terminal event";
}

// Each fixture's stream, as a Responses client reads it: standard events only, numbered from 0,
// the accumulated items equal to the terminal event's output, every item finished, the
// accumulated text equal to the messages' text, and the usage in its full shape.
TEST(ResponsesClientReading, EveryFixtureAccumulatesToTheFinalResponse) {
  for (const auto& input : stream_test::fixture_inputs("anthropic_to_responses")) {
    SCOPED_TRACE(input.filename().string());
    ResponsesRead read;
    read_responses_stream(
        translate(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, stream_test::read_file(input)), read);
    if (HasFailure()) return;
    if (read.terminal_type == "response.failed") {
      // The provider's error cut the answer: the response says so, with the usage so far.
      EXPECT_EQ(read.final_response["status"], "failed");
      EXPECT_TRUE(read.final_response["error"]["message"].is_string());
      EXPECT_TRUE(read.final_response["usage"]["input_tokens"].is_number_integer());
      continue;
    }
    const Json& final_output = read.final_response["output"];
    EXPECT_EQ(read.snapshot["output"], final_output);
    std::string final_text;
    for (const Json& item : final_output) {
      EXPECT_NE(item.value("status", "completed"), "in_progress") << item.dump();
      if (item["type"] == "message") final_text += item["content"][0]["text"].get<std::string>();
    }
    EXPECT_EQ(read.output_text, final_text);
    const Json& usage = read.final_response["usage"];
    for (const char* key : {"input_tokens", "output_tokens", "total_tokens"}) {
      EXPECT_TRUE(usage[key].is_number_integer()) << key;
    }
    EXPECT_TRUE(usage["input_tokens_details"]["cached_tokens"].is_number_integer());
    EXPECT_TRUE(usage["output_tokens_details"]["reasoning_tokens"].is_number_integer());
    const bool incomplete = read.terminal_type == "response.incomplete";
    EXPECT_EQ(read.final_response["status"], incomplete ? "incomplete" : "completed");
    if (incomplete) {
      EXPECT_EQ(read.final_response["incomplete_details"]["reason"], "max_output_tokens");
    }
  }
}

// Function call arguments compared as the JSON they hold: a stream passes the provider's text
// on, a whole reply writes the parsed input compactly.
Json with_parsed_arguments(Json items) {
  for (Json& item : items) {
    if (item.contains("arguments")) item["arguments"] = Json::parse(item["arguments"].get<std::string>());
  }
  return items;
}

// The same provider stream collected into one reply and converted whole gives the client the
// same output items, ids included, as the translated stream's terminal event.
TEST(ResponsesClientReading, WholeReplyOfTheSameStreamHasTheSameItems) {
  for (const auto& input : stream_test::fixture_inputs("anthropic_to_responses")) {
    SCOPED_TRACE(input.filename().string());
    const std::string text = stream_test::read_file(input);
    ResponsesRead read;
    read_responses_stream(translate(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, text), read);
    if (read.terminal_type == "response.failed") continue;  // a failed stream is no whole reply
    auto collected = stream::materialize_stream_response(ApiProtocol::Anthropic, text);
    ASSERT_TRUE(collected.has_value());
    const Json whole = convert::anthropic_response_to_openai_response(Json::parse(*collected), "client-model");
    EXPECT_EQ(with_parsed_arguments(whole["output"]), with_parsed_arguments(read.final_response["output"]));
    EXPECT_EQ(whole["status"], read.final_response["status"]);
    EXPECT_EQ(whole["incomplete_details"], read.final_response["incomplete_details"]);
    EXPECT_EQ(whole["usage"], read.final_response["usage"]);
  }
}

// A call of a custom (free-text) tool reaches the client as a custom tool call whose input is
// the text the provider put under `input`, however the provider cut its JSON; a tool of the
// same request that is not custom stays a function call.
TEST(ResponsesClientReading, CustomToolCallsCarryTheirFreeText) {
  const std::string patch = "*** Begin Patch\n*** Add File: a.txt\n+héllo \"q\"\n*** End Patch";
  const std::string stream =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_c1\",\"usage\":{\"input_tokens\":5}}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_p\",\"name\":\"apply_patch\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"input\\\": \\\"*** Begin Patch\\\\n*** Add\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\" File: a.txt\\\\n+h\\\\u00e9llo \\\\\\\"q\\\\\\\"\\\\n*** End Patch\\\"}\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_s\",\"name\":\"shell\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"command\\\":[\\\"ls\\\"]}\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":9}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  for (size_t cut : {size_t{0}, stream.size() / 2, stream.size() / 3}) {
    auto created = CrossProtocolStreamTransformer::create(ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, "m");
    ASSERT_TRUE(created.has_value());
    created->set_custom_tool_names({"apply_patch"});
    std::string out = stream_test::join(created->push(std::string_view(stream).substr(0, cut)));
    out += stream_test::join(created->push(std::string_view(stream).substr(cut)));
    out += stream_test::join(created->finish());
    ResponsesRead read;
    read_responses_stream(stream::sse_data_events(out), read);
    const Json& output = read.final_response["output"];
    ASSERT_EQ(output.size(), 2u);
    Json expected = Json::parse(R"({"call_id":"toolu_p","id":"ctc_c1_0","name":"apply_patch","type":"custom_tool_call"})");
    expected["input"] = patch;
    EXPECT_EQ(output[0], expected);
    EXPECT_EQ(output[1]["type"], "function_call");
    EXPECT_EQ(output[1]["arguments"], R"({"command":["ls"]})");
    EXPECT_EQ(read.snapshot["output"], output);
  }
}

// ---- Chat client ----

// The openai SDK's Chat stream accumulator: tool calls are kept in an array at their `index`;
// `id`, `type` and `function.name` are set when present, `function.arguments` appended.
Json accumulate_chat_tool_calls(const std::vector<Json>& chunks) {
  Json calls = Json::array();
  for (const Json& chunk : chunks) {
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (!delta.contains("tool_calls")) continue;
    for (const Json& call : delta["tool_calls"]) {
      const size_t index = call["index"].get<size_t>();
      while (calls.size() <= index) calls.push_back(nullptr);
      Json& slot = calls[index];
      if (slot.is_null()) slot = Json::object();
      if (call.contains("id")) slot["id"] = call["id"];
      if (call.contains("type")) slot["type"] = call["type"];
      if (call.contains("function")) {
        const Json& function = call["function"];
        if (!slot.contains("function")) slot["function"] = Json{{"arguments", ""}, {"name", function.value("name", "")}};
        if (function.contains("name")) slot["function"]["name"] = function["name"];
        if (function.contains("arguments")) {
          slot["function"]["arguments"] =
              slot["function"]["arguments"].get<std::string>() + function["arguments"].get<std::string>();
        }
      }
    }
  }
  return calls;
}

// Text, then two tool calls at upstream blocks 1 and 2: the client sees calls 0 and 1, each
// named once on its first delta, with exactly the upstream's names and arguments.
TEST(ChatClientReading, ToolCallsAccumulateOnePerUpstreamCall) {
  auto chunks = translate(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic,
                          stream_test::read_file(stream_test::fixture_dir("anthropic_to_chat") / "text_then_two_tools.sse"));
  EXPECT_EQ(accumulate_chat_tool_calls(chunks), Json::parse(R"([
      {"id":"toolu_01Paris","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},
      {"id":"toolu_01Rome","type":"function","function":{"name":"get_time","arguments":"{\"city\": \"Rome\"}"}}])"));
  std::set<uint64_t> named;
  for (const Json& chunk : chunks) {
    if (!chunk.contains("choices")) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (!delta.contains("tool_calls")) continue;
    for (const Json& call : delta["tool_calls"]) {
      const uint64_t index = call["index"].get<uint64_t>();
      const bool first = !named.contains(index);
      EXPECT_EQ(call.contains("id"), first) << call.dump();
      EXPECT_EQ(call.contains("type"), first) << call.dump();
      EXPECT_EQ(call["function"].contains("name"), first) << call.dump();
      named.insert(index);
    }
  }
  EXPECT_EQ(named, (std::set<uint64_t>{0, 1}));
}

// Every Chat fixture accumulates to calls without holes: an SDK reading index 1 before index 0
// would hold an empty call.
TEST(ChatClientReading, EveryFixtureNumbersCallsFromZero) {
  for (const auto& input : stream_test::fixture_inputs("anthropic_to_chat")) {
    SCOPED_TRACE(input.filename().string());
    Json calls = accumulate_chat_tool_calls(
        translate(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, stream_test::read_file(input)));
    for (const Json& call : calls) {
      ASSERT_TRUE(call.is_object()) << calls.dump();
      EXPECT_FALSE(call.value("id", "").empty());
      EXPECT_FALSE(call["function"].value("name", "").empty());
    }
  }
}

// The openai SDK builds the final message from the chunks (`finalChatCompletion`) and refuses
// a stream whose chunks never name the role. The first chunk names the assistant role, as a
// Chat provider's does, whatever it carries (text, reasoning, a tool call, only the finish),
// and no later chunk names it again; every stream the provider finished also ends with a
// finish reason.
TEST(ChatClientReading, TheFirstChunkNamesTheRole) {
  using stream_test::data;
  const std::string start = data(R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":3}}})");
  const std::string end = data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})") +
                          data(R"({"type":"message_stop"})");
  std::vector<std::pair<std::string, std::string>> streams = {
      {"tool call first",
       start + data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"ls","input":{}}})") +
           data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})") + end},
      {"only the finish", start + end},
      {"no message_start", data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") + end},
  };
  for (const auto& input : stream_test::fixture_inputs("anthropic_to_chat")) {
    streams.emplace_back(input.filename().string(), stream_test::read_file(input));
  }
  for (const auto& [name, text] : streams) {
    SCOPED_TRACE(name);
    std::vector<Json> chunks;
    bool provider_error = false;
    for (Json& event : translate(ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, text)) {
      if (event.contains("choices")) {
        chunks.push_back(std::move(event));
      } else {
        provider_error = true;
      }
    }
    ASSERT_FALSE(chunks.empty());
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Json& delta = chunks[i]["choices"][0]["delta"];
      EXPECT_EQ(delta.contains("role"), i == 0) << chunks[i].dump();
      EXPECT_EQ(delta.value("role", "assistant"), "assistant");
    }
    EXPECT_TRUE(provider_error || chunks.back()["choices"][0]["finish_reason"].is_string()) << chunks.back().dump();
  }
}

// ---- Anthropic client ----

// Each Responses fixture as an Anthropic client reads it: every block starts once and stops
// once, a signature arrives only on a thinking block before it stops, and no thinking block
// starts once a text or tool block has.
TEST(AnthropicClientReading, ThinkingOnlyLeadsTheAnswer) {
  for (const auto& input : stream_test::fixture_inputs("responses_to_anthropic")) {
    SCOPED_TRACE(input.filename().string());
    auto events = translate(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, stream_test::read_file(input));
    std::map<uint64_t, std::string> started;
    std::set<uint64_t> stopped;
    bool answered = false;
    std::string last_type;
    for (const Json& event : events) {
      const std::string type = event.value("type", "");
      const uint64_t index = event.value("index", uint64_t{0});
      if (type == "content_block_start") {
        const std::string block_type = event["content_block"]["type"];
        EXPECT_FALSE(started.contains(index)) << "block " << index << " started twice";
        if (block_type == "thinking") {
          EXPECT_FALSE(answered) << "thinking after the answer began";
        }
        if (block_type != "thinking") answered = true;
        started[index] = block_type;
        last_type = block_type;
      } else if (type == "content_block_delta") {
        ASSERT_TRUE(started.contains(index));
        EXPECT_FALSE(stopped.contains(index)) << "delta after the block stopped";
        if (event["delta"]["type"] == "signature_delta") {
          EXPECT_EQ(started[index], "thinking");
        }
      } else if (type == "content_block_stop") {
        EXPECT_TRUE(started.contains(index));
        EXPECT_TRUE(stopped.insert(index).second) << "block " << index << " stopped twice";
      }
    }
    // A stream the provider's error ended stops there, blocks open.
    if (events.empty() || events.back().value("type", "") != "error") {
      EXPECT_EQ(started.size(), stopped.size());
    }
    if (answered) {
      EXPECT_NE(last_type, "thinking");
    }
  }
}

}  // namespace
