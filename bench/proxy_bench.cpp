// Per-request costs of the proxy checks. Validation plus the classifier test of a realistic
// 200 KB coding-client request (target: at most 50 us), and the search for an error event in
// a 1 MB event stream that holds none, which runs before every buffered replay (target: no
// slower than materialising the same stream, which the replay does next).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "machine.h"
#include "core/proxy/upstream_errors.h"
#include "core/proxy/validation.h"
#include "core/stream/materialize.h"
#include "core/util/json.h"

namespace {

using util::Json;

// Returns exactly `bytes` bytes of code-like text, starting with line `seed` % 5: seed 6 starts at
// the second entry. `seed` must not be negative, because it becomes an array index.
std::string filler(size_t bytes, int seed) {
  static const char* kLines[] = {
      "    for (size_t i = 0; i < items.size(); ++i) total += items[i].weight;\n",
      "// Returns the cached entry when the key was seen before, else computes it.\n",
      "  if (!result) return context(std::move(result), \"reading {}\", path);\n",
      "def handle(request):\n    return json.dumps({\"ok\": True, \"id\": request.id})\n",
      "  \xe4\xb8\x96\xe7\x95\x8c: the quick brown fox jumps over the lazy dog.\n"};
  std::string out;
  int i = seed;
  while (out.size() < bytes) out += kLines[i++ % 5];
  // The loop appends whole lines and overshoots; this trims the text back to the requested size.
  out.resize(bytes);
  return out;
}

// A Claude Code turn deep into a session: a long system prompt in blocks, ~40 tool
// definitions, and ~120 messages of text, tool calls and tool results with file contents.
Json coding_request(size_t target_bytes) {
  Json body = Json::object();
  body["model"] = "claude-sonnet-4-20250514";
  body["max_tokens"] = 32000;
  body["stream"] = true;
  body["metadata"] = {{"user_id", "user_0123456789abcdef_account__session_5f3c"}};
  body["system"] = Json::array({
      {{"type", "text"}, {"text", "You are Claude Code, a coding assistant."}},
      {{"type", "text"}, {"text", filler(12000, 1)}, {"cache_control", {{"type", "ephemeral"}}}},
  });
  // The 40 descriptions add 24,000 bytes of filler to the 12,000 in the system prompt, so about
  // 36,000 bytes are spent before the first message.
  Json tools = Json::array();
  for (int t = 0; t < 40; ++t) {
    tools.push_back({{"name", "tool_" + std::to_string(t)},
                     {"description", filler(600, t)},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "Absolute path"}}},
                         {"limit", {{"type", "integer"}}}}},
                       {"required", Json::array({"path"})}}}});
  }
  body["tools"] = std::move(tools);
  Json messages = Json::array();
  // Added before the size check, so even a tiny target yields a request with one user message.
  messages.push_back({{"role", "user"}, {"content", "Fix the failing test in the parser."}});
  int turn = 0;
  // The messages are not in the body yet, so the two sizes are added; the member name that joins
  // them is not counted. Each pass appends a call and its result, so the request ends up with 1 +
  // 2 × turns messages and may exceed the target by up to one turn.
  while (util::dump_json(body).size() + util::dump_json(messages).size() < target_bytes) {
    const std::string id = "toolu_" + std::to_string(turn);
    messages.push_back(
        {{"role", "assistant"},
         {"content", Json::array({{{"type", "text"}, {"text", "Let me read the file."}},
                                  {{"type", "tool_use"},
                                   {"id", id},
                                   {"name", "tool_3"},
                                   {"input", {{"path", "/src/parser.cpp"}, {"limit", 200}}}}})}});
    // Carries the same id as the tool call just before it. `turn` also seeds the filler, so
    // consecutive results begin with different lines.
    messages.push_back(
        {{"role", "user"},
         {"content", Json::array({{{"type", "tool_result"},
                                   {"tool_use_id", id},
                                   {"content", filler(2500, turn)}}})}});
    ++turn;
  }
  body["messages"] = std::move(messages);
  return body;
}

// Times both checks together on one parsed body. Building the request lies outside the loop, and
// so does parsing, which this figure does not include.
void BM_ValidateAndClassify(benchmark::State& state) {
  const Json body = coding_request(static_cast<size_t>(state.range(0)));
  config::EndpointValidationConfig validation;
  // Only the mode is set; the other fields keep their defaults. The generated request has to pass
  // in this mode, or the benchmark reports the failure text as an error.
  validation.mode = "claude-code";
  for (auto _ : state) {
    auto failure = proxy::validate_anthropic_request_body(body, validation);
    const bool classifier =
        proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::Anthropic, body);
    // Neither result is used for the measurement, so without these calls the optimiser could drop
    // work whose outcome it sees as unused.
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(classifier);
    if (failure) state.SkipWithError(failure->c_str());
  }
  // Dumped after the loop, so the serialisation does not count towards the time.
  state.counters["body_bytes"] = static_cast<double>(util::dump_json(body).size());
  state.counters["messages"] = static_cast<double>(body["messages"].size());
}
BENCHMARK(BM_ValidateAndClassify)->Arg(200 << 10)->Unit(benchmark::kMicrosecond);

// A Chat Completions stream of about `bytes` with no error event.
std::string chat_stream(size_t bytes) {
  // The last entry is a backslash followed by the letter n, a JSON escape. A real newline there
  // would split the data line in the middle of its JSON.
  static const char* kWords[] = {"The", " quick", " brown", " fox", " \xe4\xb8\x96\xe7\x95\x8c",
                                 " jumps", " over", " the", " lazy", " dog", ".", "\\n"};
  std::string out;
  int i = 0;
  while (out.size() < bytes) {
    out += R"(data: {"id":"chatcmpl-AbCdEf0123456789","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f785eb5f47","choices":[{"index":0,"delta":{"content":")";
    out += kWords[i++ % 12];
    // The raw string ends with two real newlines: one ends the data line, and the blank line ends
    // the event.
    out += R"("},"logprobs":null,"finish_reason":null}],"usage":null}

)";
  }
  // This closing marker is not JSON. It comes after the size check, so the stream exceeds `bytes`
  // by its 14 bytes plus the overshoot of the last chunk.
  out += "data: [DONE]\n\n";
  return out;
}

// An Anthropic stream of about `bytes`: message_start (whose "message" member is an object,
// so it is parsed), text deltas, the end events.
std::string anthropic_stream(size_t bytes) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"m\","
      "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n";
  while (out.size() < bytes) {
    // Every delta is identical, so the stream's length depends only on how many are appended.
    out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\" the quick brown fox\"}}\n\n";
  }
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// Shared loop of the error-search benchmarks. The text must hold no error event: a hit is reported
// as a benchmark error, since a search that found one would not stand for the healthy case.
void run_error_search(benchmark::State& state, ApiProtocol dialect, const std::string& text) {
  for (auto _ : state) {
    auto found = proxy::extract_sse_upstream_error_payload(dialect, text);
    benchmark::DoNotOptimize(found);
    if (found) state.SkipWithError("found an error in a healthy stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The counterpart of run_error_search: same arguments and same bytes-per-second basis, so the two
// rates compare directly for one dialect. An empty result counts as an error.
void run_materialize(benchmark::State& state, ApiProtocol dialect, const std::string& text) {
  for (auto _ : state) {
    auto body = stream::materialize_stream_response(dialect, text);
    benchmark::DoNotOptimize(body);
    if (!body) state.SkipWithError("nothing materialised");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The text is static because the library may call the function several times while choosing an
// iteration count; the 1 << 20 = 1,048,576 byte stream is built on the first call only.
void BM_SseErrorSearchChat(benchmark::State& state) {
  static const std::string text = chat_stream(1 << 20);
  run_error_search(state, ApiProtocol::OpenAiChat, text);
}
BENCHMARK(BM_SseErrorSearchChat)->Unit(benchmark::kMicrosecond);

void BM_SseErrorSearchChatCrlf(benchmark::State& state) {
  // Rewrites every LF as CRLF, so each event grows by two bytes. The escaped \n inside the content
  // is two ordinary characters and stays as it is. The rate is computed from the enlarged text.
  static const std::string text = [] {
    std::string lf = chat_stream(1 << 20);
    std::string out;
    for (char c : lf) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }();
  run_error_search(state, ApiProtocol::OpenAiChat, text);
}
BENCHMARK(BM_SseErrorSearchChatCrlf)->Unit(benchmark::kMicrosecond);

void BM_SseErrorSearchAnthropic(benchmark::State& state) {
  static const std::string text = anthropic_stream(1 << 20);
  run_error_search(state, ApiProtocol::Anthropic, text);
}
BENCHMARK(BM_SseErrorSearchAnthropic)->Unit(benchmark::kMicrosecond);

// The reference: the same streams materialised into one reply.
void BM_MaterializeChat(benchmark::State& state) {
  // Same builder and size as in BM_SseErrorSearchChat, so both work on identical text and their
  // times can be compared directly.
  static const std::string text = chat_stream(1 << 20);
  run_materialize(state, ApiProtocol::OpenAiChat, text);
}
BENCHMARK(BM_MaterializeChat)->Unit(benchmark::kMicrosecond);

void BM_MaterializeAnthropic(benchmark::State& state) {
  static const std::string text = anthropic_stream(1 << 20);
  run_materialize(state, ApiProtocol::Anthropic, text);
}
BENCHMARK(BM_MaterializeAnthropic)->Unit(benchmark::kMicrosecond);

}  // namespace

// The BENCHMARK macros register the cases during static initialisation, before main starts, so
// nothing is registered here.
int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
