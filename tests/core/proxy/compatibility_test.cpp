// Compatibility modes: golden bodies for every downgrade rule, the mode table per dialect, the
// reasoning test, the cache key and the retry list.
#include "core/proxy/compatibility.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/json_text.h"

namespace {

using testkit::compact;
using testkit::J;
using util::Json;

// Pins down, as JSON text, how request bodies are reduced so that a stricter upstream accepts
// them, and which reduced bodies are offered as retries. The rewrite tables run through
// expect_rewrites, which parses an input, lets one function change it in place and compares the
// printed result. The mode test then reaches the same rewrites through
// apply_openai_compatibility_mode, which returns a new body instead. The retry test builds on
// those modes, with retry_list turning the candidates into text. Fixtures are shared between rows,
// so a call under test must not alter its input.
struct RewriteCase {
  const char* name;
  std::function<void(Json&)> rewrite;
  const char* in;
  const char* out;
};

// Runs a whole table without stopping at the first mismatch, since EXPECT_EQ is not fatal. The
// case name is the only hint to which row failed, so give each row a distinct one.
void expect_rewrites(const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    Json body = J(c.in);
    c.rewrite(body);
    // Both sides are compared as printed text. The printer sorts object members, so the order in
    // an expected body does not matter. JSON embedded inside a string is not normalized, though:
    // an input of type then text must be expected there as text then type.
    EXPECT_EQ(util::dump_json(body), compact(c.out)) << c.name;
  }
}

// Short names for the functions under test. All three take the body by reference and change it in
// place, which is what the rewrite member of a case needs.
const auto chat_downgrade = proxy::downgrade_openai_chat_body_for_tool_history_compatibility;
const auto summarize = proxy::summarize_response_input_items_for_custom_provider;
const auto responses_downgrade = proxy::downgrade_openai_responses_body_for_custom_provider;

// A tool message becomes a user message whose content is the trimmed name and content joined by a
// blank line. A blank half drops out together with the separator, so name " lookup " with null
// content gives just "lookup". For an assistant message, each entry of tool_calls becomes
// "Requested tool NAME" with its arguments on the next line, appended after any existing text. A
// name that is not a string, such as 7, turns into "tool", and arguments that are not a string,
// such as {"x":1}, turn into "{}".
TEST(ChatToolHistoryDowngrade, GoldenBodies) {
  // An existing max_tokens wins: 100 next to a max_completion_tokens of 512 stays 100, and the 512
  // is dropped. Without it the value moves over as it is, even null. The tools list survives this
  // rewrite; the full compatibility mode is what removes it.
  expect_rewrites({
      {"strips members, max_completion_tokens becomes max_tokens", chat_downgrade,
       R"({"model":"m","tool_choice":"auto","metadata":{"a":1},"parallel_tool_calls":true,
           "max_completion_tokens":512,"tools":[{"type":"function"}]})",
       R"({"model":"m","max_tokens":512,"tools":[{"type":"function"}]})"},
      {"max_tokens kept when both present", chat_downgrade,
       R"({"max_tokens":100,"max_completion_tokens":512})", R"({"max_tokens":100})"},
      {"null max_completion_tokens copied as null", chat_downgrade,
       R"({"max_completion_tokens":null})", R"({"max_tokens":null})"},
      {"tool message with name", chat_downgrade,
       R"({"messages":[{"role":"tool","tool_call_id":"call_1","name":"get_weather","content":"sunny"}]})",
       R"({"messages":[{"role":"user","content":"get_weather\n\nsunny"}]})"},
      {"tool message without name, trimmed", chat_downgrade,
       R"({"messages":[{"role":"tool","tool_call_id":"call_1","content":"  sunny\n"}]})",
       R"({"messages":[{"role":"user","content":"sunny"}]})"},
      {"tool message: blank name, JSON content, null content", chat_downgrade,
       R"({"messages":[{"role":"tool","name":"  ","content":[{"type":"text","text":"r"}]},
                      {"role":"tool","name":" lookup ","content":null},
                      {"role":"tool"}]})",
       R"({"messages":[{"role":"user","content":"[{\"text\":\"r\",\"type\":\"text\"}]"},
                      {"role":"user","content":"lookup"},
                      {"role":"user","content":""}]})"},
      {"assistant with null content and two tool calls", chat_downgrade,
       R"({"messages":[{"role":"assistant","content":null,"reasoning_content":"hmm","name":"a",
           "tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
                         {"id":"c2","function":{"name":7,"arguments":{"x":1}}}]}]})",
       R"({"messages":[{"role":"assistant","name":"a",
           "content":"Requested tool read\n{\"p\":1}\n\nRequested tool tool\n{}"}]})"},
      {"assistant text then summary; calls not an array; no content", chat_downgrade,
       R"({"messages":[{"role":"assistant","content":"Let me look.","tool_calls":["x"]},
                      {"role":"assistant","tool_calls":{"a":1}},
                      {"role":"assistant","content":[{"type":"text","text":"t"}]}]})",
       R"({"messages":[{"role":"assistant","content":"Let me look.\n\nRequested tool tool\n{}"},
                      {"role":"assistant","content":""},
                      {"role":"assistant","content":"[{\"text\":\"t\",\"type\":\"text\"}]"}]})"},
      {"other messages untouched", chat_downgrade,
       R"({"messages":[{"role":"user","content":"q"},{"role":"system","content":null},"raw",
                      {"content":"no role"},{"role":5}]})",
       R"({"messages":[{"role":"user","content":"q"},{"role":"system","content":null},"raw",
                      {"content":"no role"},{"role":5}]})"},
      {"not an object", chat_downgrade, R"([{"role":"tool"}])", R"([{"role":"tool"}])"},
      {"messages not an array", chat_downgrade, R"({"messages":{"role":"tool"},"metadata":1})",
       R"({"messages":{"role":"tool"}})"},
  });
}

// The argument rules differ from the chat rewrite. Here an object is printed as JSON, null leaves
// an empty second line, and only a missing member yields "{}". A standalone function_call keeps
// the spaces around string arguments, while call ids and outputs are trimmed before they are
// joined.
TEST(ResponsesInputSummary, GoldenBodies) {
  // A message item collapses to one content part holding its readable parts in order, separated by
  // blank lines. Blank text, a refusal, an output part without output and a part without a type
  // add nothing. Trimming also applies to each part, so a nested call to n with null arguments
  // ends as "Requested tool n" with no trailing newline. The role is matched exactly: "assistant"
  // yields output_text, while "Assistant" and other roles yield input_text, and a missing role
  // becomes user.
  expect_rewrites({
      {"function call without arguments", summarize,
       R"({"input":[{"type":"function_call","call_id":"call_1","name":"read","id":"fc_1","status":"completed"}]})",
       R"({"input":[{"type":"message","role":"assistant",
           "content":[{"type":"output_text","text":"Requested tool read\n{}"}]}]})"},
      {"function call arguments: text, null, object, no name", summarize,
       R"({"input":[{"type":"function_call","name":"a","arguments":" {\"q\":1} "},
                   {"type":"function_call","name":"b","arguments":null},
                   {"type":"function_call","arguments":{"k":[1]}}]})",
       R"({"input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Requested tool a\n {\"q\":1} "}]},
                   {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Requested tool b\n"}]},
                   {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Requested tool tool\n{\"k\":[1]}"}]}]})"},
      {"function call output", summarize,
       R"({"input":[{"type":"function_call_output","call_id":" call_1 ","output":" ok "},
                   {"type":"function_call_output","output":{"v":1}},
                   {"type":"function_call_output","call_id":"call_2","output":null}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"call_1\n\nok"}]},
                   {"type":"message","role":"user","content":[{"type":"input_text","text":"{\"v\":1}"}]},
                   {"type":"message","role":"user","content":[{"type":"input_text","text":"call_2"}]}]})"},
      {"message items gather their parts", summarize,
       R"({"input":[{"type":"message","role":"assistant","id":"msg_1","content":[
              {"type":"output_text","text":" Done. "},{"type":"refusal","refusal":"no"},
              {"type":"tool_use","name":"grep","input":{"q":"x"}},
              {"type":"function_call","arguments":"{}","input":{"ignored":1}},
              {"type":"function_call","name":"n","arguments":null},
              {"type":"function_call_output","output":"  out  "},
              {"type":"function_call_output"},{"type":"input_text","text":"   "},{"text":"untyped"}]},
           {"type":"message","content":[{"type":"input_text","text":"hi"}]},
           {"type":"message","role":"developer","content":"plain string"},
           {"type":"message","role":"Assistant"}]})",
       R"({"input":[{"type":"message","role":"assistant","content":[{"type":"output_text",
              "text":"Done.\n\nRequested tool grep\n{\"q\":\"x\"}\n\nRequested tool tool\n{}\n\nRequested tool n\n\nout"}]},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
           {"type":"message","role":"developer","content":[{"type":"input_text","text":""}]},
           {"type":"message","role":"Assistant","content":[{"type":"input_text","text":""}]}]})"},
      {"reasoning and odd items unchanged", summarize,
       R"({"input":[{"type":"reasoning","id":"rs_1","summary":[]},"text",{"type":3},{"role":"user"}],"tools":[1]})",
       R"({"input":[{"type":"reasoning","id":"rs_1","summary":[]},"text",{"type":3},{"role":"user"}],"tools":[1]})"},
      {"input not an array", summarize, R"({"input":"hello"})", R"({"input":"hello"})"},
      {"responses custom downgrade", responses_downgrade,
       R"({"model":"m","tools":[1],"tool_choice":"auto","metadata":{},"parallel_tool_calls":false,
           "store":false,"input":[{"type":"function_call_output","call_id":"c","output":"r"}]})",
       R"({"model":"m","store":false,
           "input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"c\n\nr"}]}]})"},
      {"responses custom downgrade of a non-object", responses_downgrade, "[1]", "[1]"},
  });
}

// Crosses the four modes with the three dialects, so a new mode or dialect needs its own rows
// here.
TEST(ApplyCompatibilityMode, EveryModeForEveryTarget) {
  // Holds one member for each chat rule: two to strip, parallel_tool_calls and
  // max_completion_tokens that only the stronger modes touch, a tools list, and a tool message to
  // rewrite.
  const Json chat = J(R"({"model":"m","metadata":{"u":1},"tool_choice":"auto","parallel_tool_calls":true,
      "max_completion_tokens":9,"tools":[{"type":"function"}],
      "messages":[{"role":"tool","name":"t","content":"r"}]})");
  const Json responses = J(R"({"model":"m","metadata":{"u":1},"tool_choice":"auto","parallel_tool_calls":true,
      "tools":[{"type":"function"}],"input":[{"type":"function_call","name":"t"}]})");
  const Json anthropic = J(R"({"model":"m","metadata":{"user_id":"u"},"tool_choice":{"type":"auto"},
      "tools":[{"name":"t"}],"messages":[]})");
  using M = OpenAiCompatibilityMode;
  struct Case {
    // A reference, so the three fixtures above have to outlive the table, and all rows of a
    // dialect read the same object.
    const Json& body;
    ApiProtocol target;
    M mode;
    const char* out;  // nullptr: the body comes back as it was
  };
  // Each OpenAI mode removes more than the one before. Strip takes only metadata and tool_choice,
  // tool history also drops parallel_tool_calls and rewrites the history, and full compatibility
  // removes tools as well. For the Anthropic target only the strip mode has an effect; the two
  // stronger modes return the body whole, metadata included.
  const std::vector<Case> cases = {
      {chat, ApiProtocol::OpenAiChat, M::Standard, nullptr},
      {chat, ApiProtocol::OpenAiChat, M::StripMetadataToolChoice,
       R"({"model":"m","parallel_tool_calls":true,"max_completion_tokens":9,"tools":[{"type":"function"}],
           "messages":[{"role":"tool","name":"t","content":"r"}]})"},
      {chat, ApiProtocol::OpenAiChat, M::ToolHistoryCompatibility,
       R"({"model":"m","max_tokens":9,"tools":[{"type":"function"}],
           "messages":[{"role":"user","content":"t\n\nr"}]})"},
      {chat, ApiProtocol::OpenAiChat, M::Compatibility,
       R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"t\n\nr"}]})"},
      {responses, ApiProtocol::OpenAiResponses, M::Standard, nullptr},
      {responses, ApiProtocol::OpenAiResponses, M::StripMetadataToolChoice,
       R"({"model":"m","parallel_tool_calls":true,"tools":[{"type":"function"}],
           "input":[{"type":"function_call","name":"t"}]})"},
      {responses, ApiProtocol::OpenAiResponses, M::ToolHistoryCompatibility,
       R"({"model":"m","tools":[{"type":"function"}],"input":[{"type":"message","role":"assistant",
           "content":[{"type":"output_text","text":"Requested tool t\n{}"}]}]})"},
      {responses, ApiProtocol::OpenAiResponses, M::Compatibility,
       R"({"model":"m","input":[{"type":"message","role":"assistant",
           "content":[{"type":"output_text","text":"Requested tool t\n{}"}]}]})"},
      {anthropic, ApiProtocol::Anthropic, M::Standard, nullptr},
      {anthropic, ApiProtocol::Anthropic, M::StripMetadataToolChoice,
       R"({"model":"m","tools":[{"name":"t"}],"messages":[]})"},
      {anthropic, ApiProtocol::Anthropic, M::ToolHistoryCompatibility, nullptr},
      {anthropic, ApiProtocol::Anthropic, M::Compatibility, nullptr},
  };
  for (const auto& c : cases) {
    // A deep copy taken before the call. Comparing it afterwards proves that the shared fixture
    // was not changed, which would otherwise distort later rows.
    const Json before = c.body;
    // Computed before the call under test, so a null out stands for the body as it was, not for
    // whatever the call may have left behind.
    const std::string expected = c.out ? compact(c.out) : util::dump_json(c.body);
    EXPECT_EQ(util::dump_json(proxy::apply_openai_compatibility_mode(c.body, c.target, c.mode)),
              expected)
        << api_protocol_name(c.target) << " " << compatibility_mode_name(c.mode);
    EXPECT_EQ(c.body, before) << "input changed";
  }
  // A body that is not an object has no members to remove, so it must come back equal and without
  // an exception.
  for (M mode : {M::StripMetadataToolChoice, M::Compatibility}) {
    EXPECT_EQ(proxy::apply_openai_compatibility_mode(J("[1]"), ApiProtocol::OpenAiChat, mode),
              J("[1]"));
  }
}

// The test looks for the presence of a member more than its value: a null max_completion_tokens
// counts for chat, and a null reasoning counts for Responses. Each dialect has its own signals, so
// a reasoning member means nothing for chat, max_completion_tokens means nothing for Responses,
// and the Anthropic row is false even with both.
TEST(ReasoningTokens, PerTarget) {
  struct Case {
    const char* body;
    ApiProtocol target;
    bool expected;
  };
  // Within Responses input, an item counts by its type, by a reasoning_content member, by a
  // content part of type reasoning or reasoning_text, or by a summary array with entries. An empty
  // summary or a string summary does not count, and neither does input that is a plain string.
  const std::vector<Case> cases = {
      {R"({"max_completion_tokens":null})", ApiProtocol::OpenAiChat, true},
      {R"({"max_tokens":10,"reasoning":{}})", ApiProtocol::OpenAiChat, false},
      {R"({"max_completion_tokens":1,"reasoning":{}})", ApiProtocol::Anthropic, false},
      {R"({"reasoning":null})", ApiProtocol::OpenAiResponses, true},
      {R"({"max_completion_tokens":1,"input":[]})", ApiProtocol::OpenAiResponses, false},
      {R"({"input":[{"type":"reasoning"}]})", ApiProtocol::OpenAiResponses, true},
      {R"({"input":["x",{"summary":[{"text":"s"}]}]})", ApiProtocol::OpenAiResponses, true},
      {R"({"input":[{"summary":[]},{"summary":"s"}]})", ApiProtocol::OpenAiResponses, false},
      {R"({"input":[{"content":[{"type":"reasoning_text"}]}]})", ApiProtocol::OpenAiResponses, true},
      {R"({"input":[{"content":[{"type":"reasoning"}]}]})", ApiProtocol::OpenAiResponses, true},
      {R"({"input":[{"content":[{"type":"output_text"}],"type":"message"}]})",
       ApiProtocol::OpenAiResponses, false},
      {R"({"input":[{"reasoning_content":null}]})", ApiProtocol::OpenAiResponses, true},
      {R"({"input":"reasoning"})", ApiProtocol::OpenAiResponses, false},
      {R"([{"reasoning":1}])", ApiProtocol::OpenAiResponses, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::openai_request_uses_reasoning_tokens(J(c.body), c.target), c.expected)
        << c.body << " for " << api_protocol_name(c.target);
  }
}

TEST(CompatibilityCacheKey, AllFiveParts) {
  // The model is written as it is, so the colon in "gpt:5" is not escaped. The key can be compared
  // as a whole but not split on colons to recover its parts.
  EXPECT_EQ(proxy::openai_compatibility_cache_key("p1", ApiProtocol::OpenAiResponses, "gpt:5", true,
                                                  false),
            "p1:openai-responses:gpt:5:tools:no-reasoning");
  EXPECT_EQ(proxy::openai_compatibility_cache_key("p", ApiProtocol::OpenAiChat, "m", false, true),
            "p:openai-chat:m:no-tools:reasoning");
  // Tools count only when the array has entries and the target is an OpenAI dialect; the same list
  // for Anthropic gives false.
  EXPECT_TRUE(proxy::openai_request_carries_tools(J(R"({"tools":[{}]})"), ApiProtocol::OpenAiChat));
  EXPECT_FALSE(proxy::openai_request_carries_tools(J(R"({"tools":[{}]})"), ApiProtocol::Anthropic));
  EXPECT_FALSE(proxy::openai_request_carries_tools(J(R"({"tools":[]})"), ApiProtocol::OpenAiChat));
}

// Renders the candidates as one JSON array of mode name and body pairs, so a single text
// comparison covers the number, order, modes and bodies. No candidates gives "[]".
std::string retry_list(const Json& converted, ApiProtocol target, OpenAiCompatibilityMode current,
                       const Json& sent) {
  Json out = Json::array();
  for (auto& [mode, body] :
       proxy::retry_bodies_for_openai_compatibility(converted, target, current, sent)) {
    // The body can be moved out because the loop walks a temporary result that nothing else reads
    // afterwards.
    out.push_back(Json::array({std::string(compatibility_mode_name(mode)), std::move(body)}));
  }
  return util::dump_json(out);
}

// At most two candidates appear: the strip mode, then tool history if the body carries tools or
// full compatibility if it does not. A candidate is left out when its mode is not above the
// current one, or when its body equals the one sent or an earlier candidate, since repeating a
// request body would gain nothing.
TEST(RetryBodies, CandidatesAboveTheCurrentModeWithoutRepeats) {
  using M = OpenAiCompatibilityMode;
  const Json with_tools = J(R"({"metadata":{"a":1},"tools":[{"type":"function"}],
      "messages":[{"role":"tool","content":"r"}]})");
  // Lacks both metadata and tool_choice, so the strip mode returns it unchanged.
  const Json no_extras = J(R"({"tools":[{"type":"function"}],"messages":[{"role":"tool","content":"r"}]})");
  // An empty tools array counts as no tools, which selects full compatibility as the second
  // candidate. The strip mode still leaves the empty array in place, so the two candidate bodies
  // differ.
  const Json no_tools = J(R"({"tool_choice":"none","tools":[],"messages":[{"role":"user","content":"q"}]})");

  // From standard with tools: strip, then tool history.
  EXPECT_EQ(retry_list(with_tools, ApiProtocol::OpenAiChat, M::Standard, with_tools),
            compact(R"([["strip-metadata-tool-choice",{"tools":[{"type":"function"}],
                          "messages":[{"role":"tool","content":"r"}]}],
                        ["tool-history-compatibility",{"tools":[{"type":"function"}],
                          "messages":[{"role":"user","content":"r"}]}]])"));
  // Already stripped: only tool history is left.
  EXPECT_EQ(retry_list(with_tools, ApiProtocol::OpenAiChat, M::StripMetadataToolChoice,
                       proxy::apply_openai_compatibility_mode(
                           with_tools, ApiProtocol::OpenAiChat, M::StripMetadataToolChoice)),
            compact(R"([["tool-history-compatibility",{"tools":[{"type":"function"}],
                          "messages":[{"role":"user","content":"r"}]}]])"));
  // Nothing to strip: the first candidate equals the sent body and is dropped.
  EXPECT_EQ(retry_list(no_extras, ApiProtocol::OpenAiChat, M::Standard, no_extras),
            compact(R"([["tool-history-compatibility",{"tools":[{"type":"function"}],
                          "messages":[{"role":"user","content":"r"}]}]])"));
  // No tools: the second candidate is full compatibility.
  EXPECT_EQ(retry_list(no_tools, ApiProtocol::OpenAiChat, M::Standard, no_tools),
            compact(R"([["strip-metadata-tool-choice",{"tools":[],"messages":[{"role":"user","content":"q"}]}],
                        ["compatibility",{"messages":[{"role":"user","content":"q"}]}]])"));
  // Compatibility equal to the strip result is dropped as seen.
  const Json plain = J(R"({"metadata":{},"messages":[]})");
  // Stripping metadata leaves {"messages":[]}, and full compatibility produces the same body, so
  // only the first of the two is listed.
  EXPECT_EQ(retry_list(plain, ApiProtocol::OpenAiChat, M::Standard, plain),
            compact(R"([["strip-metadata-tool-choice",{"messages":[]}]])"));
  // Anthropic target: compatibility leaves the body as sent, so only strip remains.
  EXPECT_EQ(retry_list(with_tools, ApiProtocol::Anthropic, M::Standard, with_tools),
            compact(R"([["strip-metadata-tool-choice",{"tools":[{"type":"function"}],
                          "messages":[{"role":"tool","content":"r"}]}]])"));
  // The candidates come from the converted body, not from what was sent.
  EXPECT_EQ(retry_list(no_tools, ApiProtocol::OpenAiChat, M::Standard, J(R"({"other":1})")),
            retry_list(no_tools, ApiProtocol::OpenAiChat, M::Standard, no_tools));
  // This is already the strongest mode, so nothing is left to try.
  EXPECT_EQ(retry_list(with_tools, ApiProtocol::OpenAiChat, M::Compatibility, with_tools), "[]");
  // Full compatibility is higher but is not offered, because a body with tools has tool history as
  // its last candidate, and that is the current mode.
  EXPECT_EQ(retry_list(with_tools, ApiProtocol::OpenAiChat, M::ToolHistoryCompatibility, with_tools),
            "[]");
}

}  // namespace
