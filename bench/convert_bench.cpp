// Cost of converting whole request and reply bodies between the dialects, measured the way the
// proxy pays it: parse the client's text, convert, serialise the upstream text. Bodies are
// realistic coding-agent requests (system prompt, 20 tools with schemas, a long tool-use
// conversation) of about 200 KB and 2 MB. Reports MB/s of input text.
//
// Add a converter by adding a row to kCases.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <functional>
#include <string>

#include "core/convert/chat.h"
#include "core/convert/responses.h"
#include "machine.h"
#include "core/util/json.h"

namespace {

using util::Json;

// Fills text by cycling through 16 fragments, starting at index `salt` % 16, so different salts
// give different text. Only whole fragments are appended, which keeps the multi-byte characters
// intact and lets the result run past `bytes` by less than one fragment: repeat_words(10, 1) gives
// "build fails ", 12 bytes.
std::string repeat_words(size_t bytes, size_t salt) {
  // The quotes, newline, tab and non-ASCII entries make the parser and serialiser handle escapes
  // and multi-byte text, not just plain ASCII.
  static const char* kWords[] = {"the ", "build ", "fails ", "because ", "fmt ", "is ",
                                 "missing ", "from ", "the ", "image; ", "世界 ", "retry ",
                                 "with ", "\"quotes\" ", "and\n", "tabs\t"};
  std::string out;
  // The longest fragment is 9 bytes, so 16 spare bytes cover the overshoot without a reallocation.
  out.reserve(bytes + 16);
  for (size_t i = 0; out.size() < bytes; ++i) out += kWords[(i + salt) % 16];
  return out;
}

// Depends only on `n`, so repeated runs measure the same tools. The names run from tool_0 upwards,
// and the tool calls in the conversation refer to them.
Json tool_definition(int n) {
  Json properties = Json::object();
  for (int p = 0; p < 6; ++p) {
    // Even parameters are strings and odd ones integers, so both schema types occur in each tool.
    properties["param_" + std::to_string(p)] = {
        {"type", p % 2 == 0 ? "string" : "integer"},
        {"description", "Parameter " + std::to_string(p) + " of tool " + std::to_string(n) +
                            ": " + repeat_words(120, static_cast<size_t>(p))}};
  }
  return {{"name", "tool_" + std::to_string(n)},
          {"description", repeat_words(400, static_cast<size_t>(n))},
          {"input_schema",
           {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", Json::array({"param_0", "param_2"})},
            {"additionalProperties", false}}}};
}

// A Messages request of about `target` bytes: system prompt, 20 tools, then turns of assistant
// (thinking, text, two tool uses) and user (two tool results with file-sized output, text).
std::string messages_request(size_t target) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 32000},
               {"stream", true},
               {"thinking", {{"type", "enabled"}, {"budget_tokens", 10000}}},
               {"metadata", {{"user_id", "user_bench"}}},
               {"tool_choice", {{"type", "auto"}}}};
  // Two system blocks with 15,000 bytes of prompt in total; only the second carries cache_control,
  // so a converter meets blocks with and without it.
  body["system"] = Json::array({{{"type", "text"}, {"text", repeat_words(12000, 1)}},
                                {{"type", "text"},
                                 {"text", repeat_words(3000, 2)},
                                 {"cache_control", {{"type", "ephemeral"}}}}});
  Json tools = Json::array();
  for (int t = 0; t < 20; ++t) tools.push_back(tool_definition(t));
  body["tools"] = std::move(tools);
  Json messages = Json::array();
  messages.push_back({{"role", "user"}, {"content", "Why does the build fail? Fix it."}});
  body["messages"] = messages;
  // The whole body is dumped again before each turn to measure it, which grows costly for large
  // targets but stays outside the timed loop. The size is checked only between turns, so the text
  // can exceed `target` by up to one turn, and the conversation ends on a user message.
  for (size_t turn = 0; util::dump_json(body).size() < target; ++turn) {
    // The suffixes "a" and "b" give the two calls of a turn separate ids; the results below must
    // repeat them so that each result matches its call.
    const std::string id = "toolu_" + std::to_string(turn);
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          Json::array(
              {{{"type", "thinking"}, {"thinking", repeat_words(300, turn)}, {"signature", "EqQB"}},
               {{"type", "text"}, {"text", repeat_words(200, turn + 1)}},
               {{"type", "tool_use"},
                {"id", id + "a"},
                {"name", "tool_" + std::to_string(turn % 20)},
                {"input", {{"param_0", "src/file_" + std::to_string(turn) + ".cpp"}, {"param_2", 40}}}},
               {{"type", "tool_use"},
                {"id", id + "b"},
                {"name", "tool_3"},
                {"input", {{"param_0", "ctest -R unit"}}}}})}});
    // The first result carries its content as a plain string and the second as an array of text
    // blocks, so both shapes are converted.
    messages.push_back(
        {{"role", "user"},
         {"content",
          Json::array({{{"type", "tool_result"}, {"tool_use_id", id + "a"}, {"content", repeat_words(2500, turn)}},
                       {{"type", "tool_result"},
                        {"tool_use_id", id + "b"},
                        {"content", Json::array({{{"type", "text"}, {"text", repeat_words(900, turn + 3)}}})}},
                       {{"type", "text"}, {"text", "Continue."}}})}});
    // Copied, not moved: `messages` keeps growing in the next turn, and the loop condition sees
    // the new size only once the body holds it.
    body["messages"] = messages;
  }
  return util::dump_json(body);
}

// A Responses reply of about `target` bytes as a provider sends it after a long agent turn:
// reasoning items, assistant messages with long output text and function calls, usage.
std::string responses_reply(size_t target) {
  // The usage figures add up: 182,000 input plus 24,000 output tokens make the total of 206,000,
  // and the 150,000 cached ones are part of the input.
  Json body = {{"id", "resp_68af4030592c81938ec0a5fbab4a3e9f"},
               {"object", "response"},
               {"created_at", 1756315696},
               {"status", "completed"},
               {"model", "gpt-5-codex"},
               {"usage",
                {{"input_tokens", 182000},
                 {"input_tokens_details", {{"cached_tokens", 150000}}},
                 {"output_tokens", 24000},
                 {"total_tokens", 206000}}}};
  Json output = Json::array();
  // Grows like the loop in messages_request: one turn adds a reasoning item, a message and a
  // function call, about 4,300 bytes of filler text, until the dumped body reaches `target`.
  for (size_t turn = 0; util::dump_json(body).size() < target; ++turn) {
    const std::string n = std::to_string(turn);
    output.push_back({{"id", "rs_" + n},
                      {"type", "reasoning"},
                      {"summary", Json::array({{{"type", "summary_text"},
                                                {"text", repeat_words(300, turn)}}})}});
    output.push_back(
        {{"id", "msg_" + n},
         {"type", "message"},
         {"status", "completed"},
         {"role", "assistant"},
         {"content", Json::array({{{"type", "output_text"},
                                   {"annotations", Json::array()},
                                   {"text", repeat_words(4000, turn + 1)}}})}});
    // `arguments` is JSON text inside a string. It is dumped here by itself and again with the
    // body, so its quotes arrive escaped.
    output.push_back({{"id", "fc_" + n},
                      {"type", "function_call"},
                      {"status", "completed"},
                      {"call_id", "call_" + n},
                      {"name", "tool_" + std::to_string(turn % 20)},
                      {"arguments", util::dump_json(Json{{"param_0", "src/file_" + n + ".cpp"},
                                                         {"param_2", 40}})}});
    body["output"] = output;
  }
  return util::dump_json(body);
}

// One row of the benchmark table. BM_Convert calls make_input once before timing starts, and
// convert in each timed iteration between parsing and dumping.
struct BenchCase {
  const char* name;
  // The input text for a body of about `bytes`.
  std::function<std::string(size_t bytes)> make_input;
  std::function<Json(const Json&)> convert;  // empty: no conversion
};

// The table is a function-local static because main registers lambdas that refer to its rows and
// run later; a vector returned by value would leave them dangling.
const std::vector<BenchCase>& cases() {
  static const std::vector<BenchCase> kCases = {
      // Parse and serialise with no conversion between: the floor the converters add to.
      {"baseline_parse_and_dump", messages_request, nullptr},
      {"messages_request_to_chat", messages_request, convert::anthropic_request_to_openai_chat},
      {"chat_request_to_messages",
       [](size_t bytes) {
         // The input is itself converter output, made from a Messages request of `bytes`. Its own
         // size therefore differs from the requested one, and in_KB reports the real figure.
         auto parsed = util::parse_json(messages_request(bytes));
         return util::dump_json(convert::anthropic_request_to_openai_chat(*parsed));
       },
       convert::openai_chat_request_to_anthropic},
      {"messages_request_to_responses", messages_request,
       convert::anthropic_request_to_openai_response},
      {"responses_request_to_messages",
       [](size_t bytes) {
         auto parsed = util::parse_json(messages_request(bytes));
         return util::dump_json(convert::anthropic_request_to_openai_response(*parsed));
       },
       convert::openai_responses_request_to_anthropic},
      {"responses_reply_to_messages", responses_reply,
       [](const Json& reply) {
         // The lambda fixes the second argument so that the converter fits the one-argument
         // signature of `convert`.
         return convert::openai_responses_response_to_anthropic(reply, "claude-sonnet-4-5");
       }},
  };
  return kCases;
}

// Times one table row. The library may call this several times while it settles the iteration
// count, and each call rebuilds the input, but the clock runs only inside the loop.
void BM_Convert(benchmark::State& state, const BenchCase& c) {
  const std::string input = c.make_input(static_cast<size_t>(state.range(0)));
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto parsed = util::parse_json(input);
    // SkipWithError does not leave the function by itself; the return keeps the failed result from
    // being dereferenced below.
    if (!parsed) {
      state.SkipWithError("input did not parse");
      return;
    }
    // Both branches must yield a Json value, so the row without a converter copies the parsed
    // document before dumping it.
    std::string out = util::dump_json(c.convert ? c.convert(*parsed) : *parsed);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts input bytes only, so a converter that shrinks or grows the text is still
  // rated by what it read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["in_KB"] = static_cast<double>(input.size()) / 1024.0;
  state.counters["out_KB"] = static_cast<double>(out_bytes) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to finish before run_benchmarks, which runs the registered cases.
  for (const auto& c : cases()) {
    // `c` refers to an element of the static table, so the captured reference stays valid after
    // this loop. Each row runs at 200 << 10 = 204,800 and 2 << 20 = 2,097,152 bytes.
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { BM_Convert(s, c); })
        ->Arg(200 << 10)
        ->Arg(2 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  return bench::run_benchmarks(argc, argv);
}
