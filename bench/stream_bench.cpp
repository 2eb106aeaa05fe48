// Cost of stream translation per upstream event: realistic 300-event upstream streams fed one
// network chunk per event through the transformer (and the observer, which every relay runs
// beside it). Reports ns per upstream event and MB/s of upstream text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"
#include "core/stream/materialize.h"
#include "core/stream/observer.h"
#include "core/stream/relayed_stream.h"
#include "core/stream/transformer.h"

namespace {

constexpr int kEvents = 300;

const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the",
                        " lazy", " dog", ",", " and", " 世界", " then", " rests", ".", "\\n"};

const char* word(int i) { return kWords[i % 16]; }

// The members every Chat chunk here opens with, up to its one choice's delta.
const std::string kChatHead =
    R"(data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[{"index":0,"delta":)";

// A chunk whose choice's delta is `delta` and has not finished.
std::string chat_chunk(const std::string& delta) {
  return kChatHead + delta + R"(,"logprobs":null,"finish_reason":null}],"usage":null}

)";
}

// The chunk that finishes the choice for `reason`, the usage chunk holding `usage` and the end
// marker.
void push_chat_end(std::vector<std::string>& chunks, const char* reason, const std::string& usage) {
  chunks.push_back(kChatHead + R"({},"logprobs":null,"finish_reason":")" + reason + R"("}],"usage":null}

)");
  chunks.push_back(
      R"(data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[],"usage":)" +
      usage + "}\n\n");
  chunks.push_back("data: [DONE]\n\n");
}

// An OpenAI Chat Completions stream as providers send it: one chunk per token or two, a
// finish chunk, a usage chunk and the end marker.
std::vector<std::string> chat_stream() {
  std::vector<std::string> chunks{chat_chunk(R"({"role":"assistant","content":"","refusal":null})")};
  for (int i = 0; i < kEvents - 4; ++i) chunks.push_back(chat_chunk(R"({"content":")" + std::string(word(i)) + "\"}"));
  push_chat_end(
      chunks, "stop",
      R"({"prompt_tokens":1532,"completion_tokens":296,"total_tokens":1828,"prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0}})");
  return chunks;
}

// A Chat stream of a tool call whose arguments arrive a few characters a chunk, as a provider
// streams a call that writes a file: the call's first chunk names it, every later one carries
// only its index and the next piece of argument text.
std::vector<std::string> chat_tool_stream() {
  std::vector<std::string> chunks{
      chat_chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_Xy12Ab34Cd56","type":"function","function":{"name":"write_file","arguments":""}}],"refusal":null})"),
      chat_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"path\": \"src/main.cpp\", \"content\": \""}}]})")};
  for (int i = 0; i < kEvents - 5; ++i) {
    chunks.push_back(
        chat_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(word(i)) + R"("}}]})"));
  }
  push_chat_end(chunks, "tool_calls", R"({"prompt_tokens":1532,"completion_tokens":296,"total_tokens":1828})");
  return chunks;
}

std::string anthropic_event(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + json + "\n\n";
}

// The message_start every Anthropic stream here opens with.
const std::string kAnthropicMessageStart = anthropic_event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,"output_tokens":2}}})");

// A content_block_delta of block `index` whose delta of `type` holds `text` under `key`.
std::string anthropic_delta(int index, const char* type, const char* key, const std::string& text) {
  return anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                                    R"(,"delta":{"type":")" + type + R"(",")" + key + R"(":")" + text +
                                                    R"("}})");
}

// A tool_use block's start, at `index`.
std::string anthropic_tool_start(int index, const char* name) {
  return anthropic_event("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                                    R"(,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":")" +
                                                    name + R"(","input":{}}})");
}

// A text block's start, at `index`.
std::string anthropic_text_start(int index) {
  return anthropic_event("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                                    R"(,"content_block":{"type":"text","text":""}})");
}

std::string anthropic_block_stop(int index) {
  return anthropic_event("content_block_stop",
                         R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}

// The end of a turn that stops for `reason`.
void push_anthropic_end(std::vector<std::string>& events, const char* reason) {
  events.push_back(anthropic_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                                        std::string(reason) +
                                                        R"(","stop_sequence":null},"usage":{"output_tokens":310}})"));
  events.push_back(anthropic_event("message_stop", R"({"type":"message_stop"})"));
}

// An Anthropic Messages stream: start, one text block of deltas, a tool block with argument
// fragments, message_delta and message_stop.
std::vector<std::string> anthropic_stream() {
  std::vector<std::string> events{kAnthropicMessageStart};
  events.push_back(anthropic_text_start(0));
  const int text_events = kEvents - 9;
  for (int i = 0; i < text_events; ++i) events.push_back(anthropic_delta(0, "text_delta", "text", word(i)));
  events.push_back(anthropic_block_stop(0));
  events.push_back(anthropic_tool_start(1, "get_weather"));
  for (const char* fragment : {R"({\"location\": )", R"(\"San Francisco, CA\")", R"(})"}) {
    events.push_back(anthropic_delta(1, "input_json_delta", "partial_json", fragment));
  }
  push_anthropic_end(events, "tool_use");
  return events;
}

// An Anthropic stream of one tool_use block whose input arrives a few characters an event.
std::vector<std::string> anthropic_tool_stream() {
  std::vector<std::string> events{kAnthropicMessageStart, anthropic_tool_start(0, "write_file")};
  for (int i = 0; i < kEvents - 5; ++i) events.push_back(anthropic_delta(0, "input_json_delta", "partial_json", word(i)));
  events.push_back(anthropic_block_stop(0));
  push_anthropic_end(events, "tool_use");
  return events;
}

// A Responses event of `type` whose other members are `rest`.
std::string responses_event(const std::string& type, const std::string& rest) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + rest + "}\n\n";
}

// The opening of the `response` member every Responses stream here names.
const std::string kResponseHead =
    R"("response":{"id":"resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b","object":"response","created_at":1741476542,"model":"gpt-4.1-2025-04-14",)";

// The response.created event every Responses stream here opens with.
const std::string kResponseCreated = responses_event(
    "response.created", "\"sequence_number\":0," + kResponseHead + R"("status":"in_progress","output":[],"usage":null})");

// A Responses stream of a reasoning model's tool turn: a reasoning summary, then one function
// call, each arriving a few characters an event.
std::vector<std::string> responses_tool_stream() {
  const auto& event = responses_event;
  const std::string& response_head = kResponseHead;
  std::vector<std::string> events;
  events.push_back(kResponseCreated);
  const int summary_events = 100;
  for (int i = 0; i < summary_events; ++i) {
    events.push_back(event("response.reasoning_summary_text.delta",
                           "\"sequence_number\":" + std::to_string(1 + i) +
                               R"(,"item_id":"rs_67ccd2bf0b6c8190","output_index":0,"summary_index":0,"delta":")" +
                               word(i) + R"(","obfuscation":"x8Kq2")"));
  }
  events.push_back(event("response.output_item.added",
                         R"("sequence_number":101,"output_index":1,"item":{"id":"fc_12345xyz","call_id":"call_12345xyz","type":"function_call","status":"in_progress","name":"write_file","arguments":""})"));
  std::string arguments;
  for (int i = 0; i < kEvents - 3 - summary_events; ++i) {
    arguments += word(i);
    events.push_back(event("response.function_call_arguments.delta",
                           "\"sequence_number\":" + std::to_string(102 + i) +
                               R"(,"item_id":"fc_12345xyz","output_index":1,"delta":")" + word(i) +
                               R"(","obfuscation":"x8Kq2")"));
  }
  events.push_back(event(
      "response.completed",
      response_head +
          R"("status":"completed","output":[{"id":"rs_67ccd2bf0b6c8190","type":"reasoning","summary":[{"type":"summary_text","text":"Plan"}]},{"id":"fc_12345xyz","call_id":"call_12345xyz","type":"function_call","status":"completed","name":"write_file","arguments":")" +
          arguments + R"("}],"usage":{"input_tokens":1532,"output_tokens":296,"total_tokens":1828}})"));
  return events;
}

size_t total_bytes(const std::vector<std::string>& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

// An OpenAI Responses stream: created, in progress, the message item, text deltas, a function
// call with argument deltas, and the completion carrying the finished output and usage.
std::vector<std::string> responses_stream() {
  const auto& event = responses_event;
  const std::string& response_head = kResponseHead;
  std::vector<std::string> events;
  events.push_back(kResponseCreated);
  events.push_back(event("response.in_progress", "\"sequence_number\":1," + response_head +
                                                      R"("status":"in_progress","output":[],"usage":null})"));
  events.push_back(event("response.output_item.added",
                         R"("sequence_number":2,"output_index":0,"item":{"id":"msg_67ccd2bf17f0819081ff3bb2cf6508e6","type":"message","status":"in_progress","role":"assistant","content":[]})"));
  const int text_events = kEvents - 8;
  std::string text;
  for (int i = 0; i < text_events; ++i) {
    text += word(i);
    events.push_back(event("response.output_text.delta",
                           "\"sequence_number\":" + std::to_string(3 + i) +
                               R"(,"item_id":"msg_67ccd2bf17f0819081ff3bb2cf6508e6","output_index":0,"content_index":0,"delta":")" +
                               word(i) + "\""));
  }
  events.push_back(event("response.output_item.added",
                         R"("output_index":1,"item":{"id":"fc_12345xyz","call_id":"call_12345xyz","type":"function_call","name":"get_weather","arguments":""})"));
  for (const char* fragment : {R"({\"location\": )", R"(\"San Francisco, CA\")", R"(})"}) {
    events.push_back(event("response.function_call_arguments.delta",
                           std::string(R"("item_id":"fc_12345xyz","output_index":1,"delta":")") + fragment + "\""));
  }
  events.push_back(event(
      "response.completed",
      response_head +
          R"("status":"completed","output":[{"id":"msg_67ccd2bf17f0819081ff3bb2cf6508e6","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
          text +
          R"(","annotations":[]}]},{"id":"fc_12345xyz","call_id":"call_12345xyz","type":"function_call","name":"get_weather","arguments":"{\"location\": \"San Francisco, CA\"}"}],"usage":{"input_tokens":1532,"input_tokens_details":{"cached_tokens":1024},"output_tokens":296,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":1828}})"));
  return events;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& c : chunks) text += c;
  return text;
}

// The turn of a reasoning model that thinks at length, then answers in a few words, in each
// dialect's own reasoning events: a Chat provider's reasoning_content chunks, an Anthropic
// thinking block (with its signature), a Responses provider's raw reasoning text (as
// open-weight models stream it).
constexpr int kAnswerEvents = 10;

std::vector<std::string> chat_reasoning_stream() {
  std::vector<std::string> chunks{chat_chunk(R"({"role":"assistant","content":null,"reasoning_content":""})")};
  for (int i = 0; i < kEvents - 4 - kAnswerEvents; ++i) {
    chunks.push_back(chat_chunk(R"({"content":null,"reasoning_content":")" + std::string(word(i)) + "\"}"));
  }
  for (int i = 0; i < kAnswerEvents; ++i) {
    chunks.push_back(chat_chunk(R"({"content":")" + std::string(word(i)) + R"(","reasoning_content":null})"));
  }
  push_chat_end(
      chunks, "stop",
      R"({"prompt_tokens":1532,"completion_tokens":296,"total_tokens":1828,"completion_tokens_details":{"reasoning_tokens":286}})");
  return chunks;
}

std::vector<std::string> anthropic_reasoning_stream() {
  std::vector<std::string> events{kAnthropicMessageStart};
  events.push_back(anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"));
  for (int i = 0; i < kEvents - 9 - kAnswerEvents; ++i) {
    events.push_back(anthropic_delta(0, "thinking_delta", "thinking", word(i)));
  }
  events.push_back(anthropic_delta(0, "signature_delta", "signature", "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"));
  events.push_back(anthropic_block_stop(0));
  events.push_back(anthropic_text_start(1));
  for (int i = 0; i < kAnswerEvents; ++i) events.push_back(anthropic_delta(1, "text_delta", "text", word(i)));
  events.push_back(anthropic_block_stop(1));
  push_anthropic_end(events, "end_turn");
  return events;
}

std::vector<std::string> responses_reasoning_stream() {
  const auto& event = responses_event;
  const std::string reasoning_id = "rs_67ccd2bf0b6c8190";
  const std::string message_id = "msg_67ccd2bf17f0819081ff3bb2cf6508e6";
  std::vector<std::string> events{kResponseCreated};
  events.push_back(event("response.output_item.added",
                         R"("sequence_number":1,"output_index":0,"item":{"id":")" + reasoning_id +
                             R"(","type":"reasoning","summary":[],"content":[]})"));
  int sequence = 2;
  // The next event's sequence number, as its first member.
  auto next = [&sequence] { return "\"sequence_number\":" + std::to_string(sequence++) + ","; };
  std::string reasoning;
  for (int i = 0; i < kEvents - 4 - kAnswerEvents; ++i) {
    reasoning += word(i);
    events.push_back(event("response.reasoning_text.delta",
                           next() + R"("item_id":")" + reasoning_id +
                               R"(","output_index":0,"content_index":0,"delta":")" + word(i) + "\""));
  }
  const std::string reasoning_item = R"({"id":")" + reasoning_id +
                                     R"(","type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":")" +
                                     reasoning + R"("}]})";
  events.push_back(event("response.output_item.done", next() + R"("output_index":0,"item":)" + reasoning_item));
  events.push_back(event("response.output_item.added",
                         next() + R"("output_index":1,"item":{"id":")" +
                             message_id + R"(","type":"message","status":"in_progress","role":"assistant","content":[]})"));
  std::string text;
  for (int i = 0; i < kAnswerEvents; ++i) {
    text += word(i);
    events.push_back(event("response.output_text.delta",
                           next() + R"("item_id":")" + message_id +
                               R"(","output_index":1,"content_index":0,"delta":")" + word(i) + "\""));
  }
  events.push_back(event(
      "response.completed",
      kResponseHead + R"("status":"completed","output":[)" + reasoning_item + R"(,{"id":")" + message_id +
          R"(","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
          text + R"(","annotations":[]}]}],"usage":{"input_tokens":1532,"output_tokens":296,"output_tokens_details":{"reasoning_tokens":286},"total_tokens":1828}})"));
  return events;
}

// What the streams here carry: mostly text, one tool call's arguments, or mostly reasoning.
enum class Turn { Text, Tool, Reasoning };

// The 300-event stream of `turn` each upstream dialect sends, built once.
const std::vector<std::string>& upstream_stream(ApiProtocol upstream, Turn turn = Turn::Text) {
  static const std::vector<std::string> streams[3][3] = {
      {chat_stream(), anthropic_stream(), responses_stream()},
      {chat_tool_stream(), anthropic_tool_stream(), responses_tool_stream()},
      {chat_reasoning_stream(), anthropic_reasoning_stream(), responses_reasoning_stream()},
  };
  const auto& of_kind = streams[static_cast<int>(turn)];
  switch (upstream) {
    case ApiProtocol::OpenAiChat: return of_kind[0];
    case ApiProtocol::Anthropic: return of_kind[1];
    case ApiProtocol::OpenAiResponses: return of_kind[2];
  }
  return of_kind[0];
}

void set_event_counters(benchmark::State& state, const std::vector<std::string>& chunks) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(chunks)));
  // Reported as seconds per event scaled by 1e9: the figure is nanoseconds per upstream event.
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(chunks.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["events"] = static_cast<double>(chunks.size());
}

// The upstream stream fed one network chunk per event through a transformer, and, when asked,
// through the observer every relay runs beside it.
void translate(benchmark::State& state, ApiProtocol client, ApiProtocol upstream,
               bool with_observer) {
  const auto& chunks = upstream_stream(upstream);
  size_t written = 0;
  for (auto _ : state) {
    auto transformer = stream::CrossProtocolStreamTransformer::create(client, upstream, "client-model");
    stream::SseStreamObserver observer(upstream);
    for (const auto& chunk : chunks) {
      if (with_observer) benchmark::DoNotOptimize(observer.push(chunk));
      for (auto& text : transformer->push(chunk)) written += text.size();
    }
    for (auto& text : transformer->finish()) written += text.size();
    if (with_observer) benchmark::DoNotOptimize(observer.finish());
  }
  benchmark::DoNotOptimize(written);
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(translate, chat_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, false);
BENCHMARK_CAPTURE(translate, anthropic_to_chat, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, false);
BENCHMARK_CAPTURE(translate, responses_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, false);
BENCHMARK_CAPTURE(translate, anthropic_to_responses, ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, false);
// What the converted relay pays per event: transformer plus observer.
BENCHMARK_CAPTURE(translate, chat_to_anthropic_with_observer, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true);
BENCHMARK_CAPTURE(translate, anthropic_to_chat_with_observer, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true);

// What a relay runs per event now: one reader that frames and parses each event once for the
// observer and the translator, its output appended to one reused text. `translated` false:
// the plain relay of a same-dialect stream (observer only).
// `turn`: what the stream carries.
void relay(benchmark::State& state, ApiProtocol client, ApiProtocol upstream, bool translated, Turn turn = Turn::Text) {
  const auto& chunks = upstream_stream(upstream, turn);
  size_t written = 0;
  std::string out;
  for (auto _ : state) {
    std::optional<stream::CrossProtocolStreamTransformer> translator;
    if (translated) translator.emplace(*stream::CrossProtocolStreamTransformer::create(client, upstream, "client-model"));
    stream::RelayedStream reader(upstream, std::move(translator));
    for (const auto& chunk : chunks) {
      out.clear();
      benchmark::DoNotOptimize(reader.push(chunk, out));
      written += out.size();
    }
    out.clear();
    benchmark::DoNotOptimize(reader.finish(out));
    written += out.size();
  }
  benchmark::DoNotOptimize(written);
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(relay, chat_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true);
BENCHMARK_CAPTURE(relay, chat_tool_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true, Turn::Tool);
BENCHMARK_CAPTURE(relay, anthropic_to_chat, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true);
BENCHMARK_CAPTURE(relay, anthropic_tool_to_chat, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true, Turn::Tool);
BENCHMARK_CAPTURE(relay, responses_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, true);
BENCHMARK_CAPTURE(relay, responses_tool_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, true, Turn::Tool);
BENCHMARK_CAPTURE(relay, anthropic_to_responses, ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, true);
BENCHMARK_CAPTURE(relay, anthropic_tool_to_responses, ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, true, Turn::Tool);
BENCHMARK_CAPTURE(relay, chat_reasoning_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true, Turn::Reasoning);
BENCHMARK_CAPTURE(relay, anthropic_reasoning_to_chat, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true, Turn::Reasoning);
BENCHMARK_CAPTURE(relay, responses_reasoning_to_anthropic, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses, true,
                  Turn::Reasoning);
BENCHMARK_CAPTURE(relay, anthropic_reasoning_to_responses, ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic, true,
                  Turn::Reasoning);
BENCHMARK_CAPTURE(relay, chat_plain, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, false);
BENCHMARK_CAPTURE(relay, anthropic_plain, ApiProtocol::Anthropic, ApiProtocol::Anthropic, false);
BENCHMARK_CAPTURE(relay, responses_plain, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses, false);

// A relay storing the payload, from the provider's first byte to the stored reply: the relay's
// reading plus the writer thread's collapse of the kept text. `fed` true: the relay feeds the
// collapse the events it parsed and the writer reads nothing again; false: the writer collapses
// the whole kept text afresh. The stored reply is the same both ways.
void relay_stored(benchmark::State& state, ApiProtocol client, ApiProtocol upstream, bool translated, bool fed,
                  Turn turn = Turn::Text) {
  const auto& chunks = upstream_stream(upstream, turn);
  const std::string kept = joined(chunks);
  size_t written = 0;
  std::string out;
  for (auto _ : state) {
    std::optional<stream::CrossProtocolStreamTransformer> translator;
    if (translated) translator.emplace(*stream::CrossProtocolStreamTransformer::create(client, upstream, "client-model"));
    stream::RelayedStream reader(upstream, std::move(translator));
    auto collapse = std::make_shared<stream::StreamCollapse>(upstream);
    if (fed) reader.collect(collapse);
    for (const auto& chunk : chunks) {
      out.clear();
      benchmark::DoNotOptimize(reader.push(chunk, out));
      written += out.size();
    }
    out.clear();
    benchmark::DoNotOptimize(reader.finish(out));
    written += out.size();
    collapse->close();
    auto stored = fed ? collapse->reply_for(kept) : stream::materialize_stream_response(upstream, kept);
    if (!stored) {
      state.SkipWithError("the stream gave no body");
      return;
    }
    written += stored->size();
  }
  benchmark::DoNotOptimize(written);
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(relay_stored, chat_plain_reread, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, false, false);
BENCHMARK_CAPTURE(relay_stored, chat_plain_fed, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat, false, true);
BENCHMARK_CAPTURE(relay_stored, anthropic_plain_reread, ApiProtocol::Anthropic, ApiProtocol::Anthropic, false, false);
BENCHMARK_CAPTURE(relay_stored, anthropic_plain_fed, ApiProtocol::Anthropic, ApiProtocol::Anthropic, false, true);
BENCHMARK_CAPTURE(relay_stored, responses_plain_reread, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses, false, false);
BENCHMARK_CAPTURE(relay_stored, responses_plain_fed, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses, false, true);
BENCHMARK_CAPTURE(relay_stored, responses_tool_plain_fed, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiResponses,
                  false, true, Turn::Tool);
BENCHMARK_CAPTURE(relay_stored, responses_reasoning_plain_fed, ApiProtocol::OpenAiResponses,
                  ApiProtocol::OpenAiResponses, false, true, Turn::Reasoning);
BENCHMARK_CAPTURE(relay_stored, anthropic_to_chat_reread, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true, false);
BENCHMARK_CAPTURE(relay_stored, anthropic_to_chat_fed, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true, true);
BENCHMARK_CAPTURE(relay_stored, chat_to_anthropic_reread, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true, false);
BENCHMARK_CAPTURE(relay_stored, chat_to_anthropic_fed, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true, true);

// What a translated stream with payload storage on costs the gateway, from the provider's first
// byte to both stored bodies: the relay feeding the collapses of the provider's text and of the
// client's (its frames) and keeping both texts, then (on the writer
// thread) the two collapses' replies. `client_fed` false: the client text is collapsed afresh.
void relay_stored_translated(benchmark::State& state, ApiProtocol client, ApiProtocol upstream, bool client_fed,
                             Turn turn = Turn::Text) {
  const auto& chunks = upstream_stream(upstream, turn);
  const std::string kept = joined(chunks);
  size_t written = 0;
  std::string out;
  std::string client_text;
  for (auto _ : state) {
    auto reader = stream::RelayedStream(
        upstream, *stream::CrossProtocolStreamTransformer::create(client, upstream, "client-model"));
    auto collapse = std::make_shared<stream::StreamCollapse>(upstream);
    reader.collect(collapse);
    auto client_collapse = std::make_shared<stream::StreamCollapse>(client);
    if (client_fed) reader.collect_client(client_collapse);
    client_text.clear();
    for (const auto& chunk : chunks) {
      out.clear();
      benchmark::DoNotOptimize(reader.push(chunk, out));
      client_text += out;
    }
    out.clear();
    benchmark::DoNotOptimize(reader.finish(out));
    client_text += out;
    collapse->close();
    client_collapse->close();
    auto stored_upstream = collapse->reply_for(kept);
    auto stored_client = client_collapse->reply_for(client_text);
    if (!stored_upstream || !stored_client) {
      state.SkipWithError("the stream gave no body");
      return;
    }
    written += client_text.size() + stored_upstream->size() + stored_client->size();
  }
  benchmark::DoNotOptimize(written);
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(relay_stored_translated, chat_to_anthropic_reread, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, false);
BENCHMARK_CAPTURE(relay_stored_translated, chat_to_anthropic_fed, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, true);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_to_chat_reread, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, false);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_to_chat_fed, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, true);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_to_responses_reread, ApiProtocol::OpenAiResponses,
                  ApiProtocol::Anthropic, false);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_to_responses_fed, ApiProtocol::OpenAiResponses,
                  ApiProtocol::Anthropic, true);
BENCHMARK_CAPTURE(relay_stored_translated, chat_tool_to_anthropic_fed, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
                  true, Turn::Tool);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_tool_to_chat_fed, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic,
                  true, Turn::Tool);
BENCHMARK_CAPTURE(relay_stored_translated, anthropic_tool_to_responses_fed, ApiProtocol::OpenAiResponses,
                  ApiProtocol::Anthropic, true, Turn::Tool);
BENCHMARK_CAPTURE(relay_stored_translated, responses_tool_to_anthropic_fed, ApiProtocol::Anthropic,
                  ApiProtocol::OpenAiResponses, true, Turn::Tool);
BENCHMARK_CAPTURE(relay_stored_translated, responses_reasoning_to_anthropic_fed, ApiProtocol::Anthropic,
                  ApiProtocol::OpenAiResponses, true, Turn::Reasoning);
BENCHMARK_CAPTURE(relay_stored_translated, responses_to_anthropic_reread, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses,
                  false);
BENCHMARK_CAPTURE(relay_stored_translated, responses_to_anthropic_fed, ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses,
                  true);

// The observer alone (the plain relay of a same-dialect stream, before the shared reader).
void observe(benchmark::State& state, ApiProtocol upstream) {
  const auto& chunks = upstream_stream(upstream);
  for (auto _ : state) {
    stream::SseStreamObserver observer(upstream);
    for (const auto& chunk : chunks) benchmark::DoNotOptimize(observer.push(chunk));
    benchmark::DoNotOptimize(observer.finish());
  }
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(observe, chat, ApiProtocol::OpenAiChat);

// Collapsing a whole buffered 300-event stream into one reply body, per dialect.
void materialize(benchmark::State& state, ApiProtocol protocol) {
  const auto& chunks = upstream_stream(protocol);
  const std::string text = joined(chunks);
  if (!stream::materialize_stream_response(protocol, text)) {
    state.SkipWithError("the stream gave no body");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(stream::materialize_stream_response(protocol, text));
  set_event_counters(state, chunks);
}
BENCHMARK_CAPTURE(materialize, chat, ApiProtocol::OpenAiChat);
BENCHMARK_CAPTURE(materialize, anthropic, ApiProtocol::Anthropic);
BENCHMARK_CAPTURE(materialize, responses, ApiProtocol::OpenAiResponses);

// One long event arriving in 64-byte chunks: the boundary search must stay linear.
void BM_LongEventInSmallChunks(benchmark::State& state) {
  std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  text.append(static_cast<size_t>(state.range(0)), 'x');
  text += "\"}}]}\n\n";
  for (auto _ : state) {
    auto transformer = stream::CrossProtocolStreamTransformer::create(
        ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, "m");
    for (size_t at = 0; at < text.size(); at += 64) {
      benchmark::DoNotOptimize(transformer->push(std::string_view(text).substr(at, 64)));
    }
    benchmark::DoNotOptimize(transformer->finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LongEventInSmallChunks)->Arg(64 << 10)->Arg(1 << 20);

// A Chat stream that opens many tool calls, one chunk each, translated for an Anthropic
// client: the cost per call must not grow with the calls already open.
void BM_ManyToolCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  std::vector<std::string> chunks;
  chunks.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    chunks.push_back(R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                     R"(,"id":"call_)" + std::to_string(i) + R"(","type":"function","function":{"name":"read","arguments":"{}"}}]}}]})" +
                     "\n\n");
  }
  for (auto _ : state) {
    auto transformer = stream::CrossProtocolStreamTransformer::create(ApiProtocol::Anthropic,
                                                                      ApiProtocol::OpenAiChat, "m");
    for (const auto& chunk : chunks) benchmark::DoNotOptimize(transformer->push(chunk));
    benchmark::DoNotOptimize(transformer->finish());
  }
  set_event_counters(state, chunks);
}
BENCHMARK(BM_ManyToolCalls)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
