// Cost of stream translation per upstream event: realistic 300-event upstream streams fed one
// network chunk per event through the transformer (and the observer, which every relay runs
// beside it). Reports ns per upstream event and MB/s of upstream text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "machine.h"
#include "stream/observer.h"
#include "stream/transformer.h"

namespace {

constexpr int kEvents = 300;

const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the",
                        " lazy", " dog", ",", " and", " 世界", " then", " rests", ".", "\n"};

// An OpenAI Chat Completions stream as providers send it: one chunk per token or two, a
// finish chunk, a usage chunk and the end marker.
std::vector<std::string> chat_stream() {
  std::vector<std::string> chunks;
  const std::string head =
      R"(data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[{"index":0,"delta":)";
  chunks.push_back(head + R"({"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null}

)");
  for (int i = 0; i < kEvents - 4; ++i) {
    chunks.push_back(head + R"({"content":")" + kWords[i % 16] + (i % 16 == 15 ? "" : "") +
                     R"("},"logprobs":null,"finish_reason":null}],"usage":null}

)");
  }
  for (auto& c : chunks) {
    // JSON-escape the newline word.
    size_t at = c.find("\"\n\"");
    if (at != std::string::npos) c.replace(at, 3, "\"\\n\"");
  }
  chunks.push_back(head + R"({},"logprobs":null,"finish_reason":"stop"}],"usage":null}

)");
  chunks.push_back(
      R"(data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[],"usage":{"prompt_tokens":1532,"completion_tokens":296,"total_tokens":1828,"prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0}}}

)");
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

std::string anthropic_event(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + json + "\n\n";
}

// An Anthropic Messages stream: start, one text block of deltas, a tool block with argument
// fragments, message_delta and message_stop.
std::vector<std::string> anthropic_stream() {
  std::vector<std::string> events;
  events.push_back(anthropic_event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,"output_tokens":2}}})"));
  events.push_back(anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  const int text_events = kEvents - 8;
  for (int i = 0; i < text_events; ++i) {
    std::string word = kWords[i % 16];
    if (word == "\n") word = "\\n";
    events.push_back(anthropic_event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + word +
            R"("}})"));
  }
  events.push_back(anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  events.push_back(anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"get_weather","input":{}}})"));
  for (const char* fragment : {R"({\"location\": )", R"(\"San Francisco, CA\")", R"(})"}) {
    events.push_back(anthropic_event(
        "content_block_delta",
        std::string(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")") +
            fragment + R"("}})"));
  }
  events.push_back(anthropic_event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":310}})"));
  events.push_back(anthropic_event("message_stop", R"({"type":"message_stop"})"));
  return events;
}

size_t total_bytes(const std::vector<std::string>& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

void run_transformer(benchmark::State& state, ApiProtocol client, ApiProtocol upstream,
                     const std::vector<std::string>& chunks, bool with_observer) {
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(chunks)));
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(chunks.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["events"] = static_cast<double>(chunks.size());
}

void BM_ChatToAnthropic(benchmark::State& state) {
  static const auto chunks = chat_stream();
  run_transformer(state, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, chunks, false);
}
BENCHMARK(BM_ChatToAnthropic);

void BM_AnthropicToChat(benchmark::State& state) {
  static const auto chunks = anthropic_stream();
  run_transformer(state, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, chunks, false);
}
BENCHMARK(BM_AnthropicToChat);

// What the converted relay pays per event: transformer plus observer.
void BM_ChatToAnthropicWithObserver(benchmark::State& state) {
  static const auto chunks = chat_stream();
  run_transformer(state, ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, chunks, true);
}
BENCHMARK(BM_ChatToAnthropicWithObserver);

void BM_AnthropicToChatWithObserver(benchmark::State& state) {
  static const auto chunks = anthropic_stream();
  run_transformer(state, ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, chunks, true);
}
BENCHMARK(BM_AnthropicToChatWithObserver);

// The observer alone (the plain relay of a same-dialect stream).
void BM_ObserveChat(benchmark::State& state) {
  static const auto chunks = chat_stream();
  for (auto _ : state) {
    stream::SseStreamObserver observer(ApiProtocol::OpenAiChat);
    for (const auto& chunk : chunks) benchmark::DoNotOptimize(observer.push(chunk));
    benchmark::DoNotOptimize(observer.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(chunks)));
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(chunks.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ObserveChat);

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

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  benchmark::AddCustomContext("machine", bench::machine());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
