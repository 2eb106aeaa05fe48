// Every function of the proxy module fed 1,000 seeded random or mutated JSON values and event
// stream texts: none may throw or crash (the suite runs under the sanitizers), and every JSON
// result must be writable. Seeds are realistic request, reply and error bodies, so most values
// are near-misses that reach deep paths.
#include <gtest/gtest.h>

#include "core/convert/common.h"
#include "support/random_json.h"
#include "support/json_text.h"
#include "core/proxy/client_identity.h"
#include "core/proxy/compatibility.h"
#include "core/proxy/upstream_errors.h"
#include "core/proxy/validation.h"

namespace {

using testkit::J;
using util::Json;

// Feeds generated values and stream texts to the proxy functions, looking for exceptions, crashes
// and results that cannot be printed. The first test draws a value from the seeds and passes it to
// exercise, which derives headers, text and streams from it and calls the functions across
// dialects and modes. The second builds raw stream text from protocol fragments and random bytes,
// and the third sends nesting far too deep to parse. Every draw comes from one generator per test
// with a fixed seed, so a failing round can be repeated, but adding or moving a draw changes all
// the values after it.
constexpr int kRounds = 1000;
constexpr ApiProtocol kDialects[] = {ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
                                     ApiProtocol::OpenAiResponses};
// Each mode also serves as the current mode when retries are requested, so a mode missing here is
// not exercised in either role.
constexpr OpenAiCompatibilityMode kModes[] = {
    OpenAiCompatibilityMode::Standard, OpenAiCompatibilityMode::StripMetadataToolChoice,
    OpenAiCompatibilityMode::ToolHistoryCompatibility, OpenAiCompatibilityMode::Compatibility};

// Besides ordinary requests, these bodies hold shapes that cross dialects, such as a tool_use part
// inside a Responses message, and an error that carries 429 both as a number and inside the string
// "x.429".
std::vector<Json> seeds() {
  return {
      J(R"({"model":"m","max_tokens":64,"thinking":{"type":"disabled"},"stop_sequences":["</block>"],
           "system":[{"type":"text","text":"security monitor for autonomous AI coding agents"}],
           "metadata":{"user_id":"u","session_id":"s"},"session_id":"x","conversation":{"id":"c"},
           "messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{}}]},
             {"role":"assistant","content":[{"type":"thinking","thinking":"t"},
               {"type":"tool_use","id":"t","name":"n","input":{}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}]})"),
      J(R"({"model":"m","max_completion_tokens":5,"tool_choice":"auto","metadata":{},"parallel_tool_calls":true,
           "tools":[{"type":"function","function":{"name":"f"}}],"user":"u",
           "messages":[{"role":"assistant","content":null,"reasoning_content":"r",
             "tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},
             {"role":"tool","name":"f","tool_call_id":"c","content":"ok"}]})"),
      J(R"({"model":"m","reasoning":{"effort":"high"},"tools":[{"type":"function","name":"f"}],
           "input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"},
             {"type":"tool_use","name":"n","input":{}},{"type":"function_call_output","output":"o"}]},
             {"type":"function_call","name":"f","arguments":"{}","call_id":"c"},
             {"type":"function_call_output","call_id":"c","output":{"k":1}},
             {"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],
              "content":[{"type":"reasoning_text"}]}]})"),
      J(R"({"content":[{"type":"thinking"},{"type":"text","text":"a"},{"type":"redacted_thinking"}]})"),
      J(R"({"type":"error","error":{"type":"overloaded_error","message":"rate limit","code":429,
           "error_code":"x.429","error_msg":"m"},"message":"top","code":null})"),
  };
}

// A stream text around a value: data lines (sometimes split over several lines), other
// fields, CRLF or LF line ends, "[DONE]" markers, and now and then a cut or a stray byte.
std::string random_stream(testkit::RandomJson& rng, const Json& value) {
  std::string out;
  const size_t events = 1 + rng.below(4);
  for (size_t e = 0; e < events; ++e) {
    if (rng.below(4) == 0) out += "event: error\n";
    // About a third of the events wrap the value as an error member, so that the extractor gets
    // past its search for one.
    std::string data = util::dump_json(rng.below(3) == 0 ? Json{{"error", value}} : value);
    if (rng.below(5) == 0) data = "[DONE]";
    // The size check keeps the bound passed to below from reaching zero or wrapping around.
    if (rng.below(3) == 0 && data.size() > 2) {
      // The cut lies between 1 and size - 1, so neither half is empty. A reader joins data lines
      // with a newline, which is harmless between JSON tokens but breaks the JSON inside a string
      // or number, so both outcomes occur.
      const size_t cut = 1 + rng.below(data.size() - 1);
      out += "data: " + data.substr(0, cut) + "\ndata:" + data.substr(cut) + "\n";
    } else {
      out += "data: " + data + "\n";
    }
    out += "\n";
  }
  // Runs before the cut below, so a stream can also end between a CR and its LF.
  if (rng.below(3) == 0) out = convert::replace_all(out, "\n", "\r\n");
  if (rng.below(4) == 0 && !out.empty()) out.resize(rng.below(out.size()));
  // Checked for emptiness again because the cut above may have shortened the text to nothing.
  if (rng.below(4) == 0 && !out.empty()) out[rng.below(out.size())] = static_cast<char>(rng.raw());
  return out;
}

// Adds zero to four headers, and a name may be drawn more than once.
util::HeaderMap random_headers(testkit::RandomJson& rng, const Json& value) {
  static constexpr std::string_view kNames[] = {
      "x-app", "user-agent", "x-qora-session-id", "x-session-id", "x-codex-session-id",
      "x-opencode-session-id", "x-claude-code-session-id", "content-type"};
  util::HeaderMap headers;
  const size_t count = rng.below(5);
  for (size_t i = 0; i < count; ++i) {
    std::string text = value.is_string() ? value.get<std::string>() : util::dump_json(value);
    // The + 1 allows the full length and keeps the bound above zero for an empty text. The cut
    // counts bytes, so it may split a UTF-8 character.
    if (rng.below(2) == 0) text = text.substr(0, rng.below(text.size() + 1));
    headers.append(kNames[rng.below(std::size(kNames))], std::move(text));
  }
  return headers;
}

void exercise(testkit::RandomJson& rng, const Json& value) {
  const util::HeaderMap headers = random_headers(rng, value);
  const std::string text = util::dump_json(value);
  for (ApiProtocol dialect : kDialects) {
    (void)proxy::infer_client_kind(headers, util::header_value(headers, "user-agent"), dialect);
    (void)proxy::is_claude_code_auto_mode_classifier_request(dialect, value);
    (void)proxy::openai_request_uses_reasoning_tokens(value, dialect);
    (void)proxy::openai_request_carries_tools(value, dialect);
    for (OpenAiCompatibilityMode mode : kModes) {
      (void)util::dump_json(proxy::apply_openai_compatibility_mode(value, dialect, mode));
      for (const auto& [retry_mode, body] :
           proxy::retry_bodies_for_openai_compatibility(value, dialect, mode, value)) {
        // Retries must move strictly upward in the enum's order, so a caller that feeds each
        // returned mode back in runs out of candidates.
        EXPECT_GT(retry_mode, mode);
        (void)util::dump_json(body);
      }
    }
    // Covers all nine pairs, including conversion of a dialect to itself.
    for (ApiProtocol other : kDialects) {
      (void)util::dump_json(proxy::convert_error_payload(value, dialect, other));
    }
    (void)util::dump_json(proxy::protocol_error_payload(dialect, text));
    (void)util::dump_json(proxy::non_json_upstream_error_payload(dialect, 500, headers, text));
    // Finding no error is a valid outcome here; only a reported error has its status and body
    // checked.
    if (auto found = proxy::extract_sse_upstream_error_payload(dialect, random_stream(rng, value))) {
      EXPECT_TRUE(found->status == 429 || found->status == 502);
      (void)util::dump_json(found->body);
    }
  }
  (void)proxy::extract_request_session_id(value, headers);
  (void)proxy::extract_string_or_object_id(&value);
  (void)proxy::profiler_session_id_for(text);

  for (const char* mode : {"claude-code", "anthropic-strict", "strict"}) {
    // An empty optional and an explicit false are different settings, so both are tried.
    for (std::optional<bool> allow : {std::optional<bool>(), std::optional<bool>(false)}) {
      config::EndpointValidationConfig validation;
      validation.mode = mode;
      validation.allow_experimental_blocks = allow;
      (void)proxy::validate_anthropic_request_body(value, validation);
    }
  }
  // get_ref throws when the value is not an array, which would be the test's own exception rather
  // than one from the proxy.
  if (value.is_array()) {
    (void)proxy::validate_content_blocks(value.get_ref<const Json::array_t&>(), false, "p");
  }

  // These functions edit in place, so they work on a copy. They run in sequence on that same copy,
  // which means the later ones also meet bodies that were already rewritten.
  Json copy = value;
  proxy::strip_anthropic_thinking_blocks_for_classifier(copy);
  proxy::downgrade_openai_chat_body_for_tool_history_compatibility(copy);
  proxy::downgrade_openai_responses_body_for_custom_provider(copy);
  proxy::summarize_response_input_items_for_custom_provider(copy);
  (void)util::dump_json(copy);
}

TEST(ProxyFuzz, RandomAndMutatedValuesNeverThrow) {
  testkit::RandomJson rng(20261212);
  const std::vector<Json> bases = seeds();
  for (int round = 0; round < kRounds; ++round) {
    const Json value = rng.next(bases);
    // ASSERT stops the test at the first throw, and the message prints the value that caused it.
    ASSERT_NO_THROW(exercise(rng, value)) << "round " << round << ": " << util::dump_json(value);
  }
}

TEST(ProxyFuzz, RawStreamBytesNeverThrow) {
  testkit::RandomJson rng(7);
  for (int round = 0; round < kRounds; ++round) {
    std::string text;
    // Counts pieces, not bytes, and can be 0, so empty text is tested too.
    const size_t length = rng.below(200);
    static constexpr std::string_view kPieces[] = {"data:", "data: ", "\n", "\r\n", "\n\n", "{",
                                                   "}", "[", "]", "\"error\"", "\"message\"", ":",
                                                   ",", "\"", "\\", "[DONE]", "429", " "};
    for (size_t i = 0; i < length; ++i) {
      // About one piece in three is a random byte; the rest are fragments that keep the text close
      // to a real event stream.
      if (rng.below(3) == 0) {
        text.push_back(static_cast<char>(rng.raw()));
      } else {
        text += kPieces[rng.below(std::size(kPieces))];
      }
    }
    for (ApiProtocol dialect : kDialects) {
      ASSERT_NO_THROW((void)proxy::extract_sse_upstream_error_payload(dialect, text)) << text;
      // Status 0 and empty headers are edge inputs that exercise does not use; it passes 500 and
      // random headers.
      ASSERT_NO_THROW((void)proxy::non_json_upstream_error_payload(dialect, 0, {}, text));
    }
  }
}

TEST(ProxyFuzz, DeepNestingInStreamsIsRefusedNotFollowed) {
  // Far past the reader's nesting cap: the event is skipped, the stack is never at risk.
  const std::string deep = "{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(proxy::extract_sse_upstream_error_payload(ApiProtocol::OpenAiChat, "data: " + deep));
  // The broken event comes first, so the second one is found only if the reader skips the failure
  // and carries on.
  const std::string found = "data: " + deep + "\n\ndata: {\"error\":\"after\"}\n\n";
  auto after = proxy::extract_sse_upstream_error_payload(ApiProtocol::Anthropic, found);
  ASSERT_TRUE(after);
  // The error was a bare string, yet it has to arrive as the message member of an error object.
  EXPECT_EQ(after->body["error"]["message"], "after");
}

}  // namespace
