// Anthropic request validation (one row per message, the modes, the thinking switch) and the
// classifier test with thinking-block stripping.
#include "core/proxy/validation.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace {

using testkit::J;

// Leaving out allow keeps allow_experimental_blocks unset, a third state beside true and false.
// The tests below expect unset to act like true, so only an explicit false refuses thinking.
config::EndpointValidationConfig mode(std::string m, std::optional<bool> allow = std::nullopt) {
  config::EndpointValidationConfig v;
  v.mode = std::move(m);
  v.allow_experimental_blocks = allow;
  return v;
}

// The validator returns an error text or nothing. Nothing becomes "pass", so accepted and refused
// bodies fit in one expected column; this holds as long as no error text is itself "pass".
std::string outcome(const util::Json& body, const config::EndpointValidationConfig& v) {
  return proxy::validate_anthropic_request_body(body, v).value_or("pass");
}

// Message content and system are both plain strings here. The modes claude-code and
// anthropic-strict accept that, while an unrecognised mode refuses the content. Tests that edit
// this body rely on messages[0] being a valid user message.
constexpr const char* kGood =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"system":"be brief"})";

// Many bodies break more than one rule, which pins the order of the checks. A body with an empty
// messages array and no model reports the model, and messages [1] with a null system reports the
// system, so system is checked before any message is looked at.
TEST(ValidateAnthropicRequest, EveryMessageAndTheFirstFailureWins) {
  // The rows also separate presence from type. A text must be a string but may be empty, and a
  // model of "" gets past the model check. A source, an input or a tool_result content only has to
  // be present: the document with a null source passes, and the error names the next block,
  // content[1].
  struct Case {
    const char* body;
    const char* expected;
  };
  // Mode "strict" runs every check and refuses string contents.
  const std::vector<Case> cases = {
      {R"([1])", "request body must be a JSON object"},
      {R"("text")", "request body must be a JSON object"},
      {R"({"messages":[]})", "model is required"},
      {R"({"model":7,"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})",
       "model is required"},
      {R"({"model":""})", "messages must be a non-empty array"},
      {R"({"model":"m","messages":{}})", "messages must be a non-empty array"},
      {R"({"model":"m","messages":[]})", "messages must be a non-empty array"},
      {R"({"model":"m","messages":[1],"system":null})", "system must be a string or array"},
      {R"({"model":"m","messages":[1],"system":{}})", "system must be a string or array"},
      {R"({"model":"m","messages":[1],"system":[]})", "system must not be empty"},
      {R"({"model":"m","messages":[1],"system":[{"type":"text"}]})", "system[0].text is required"},
      {R"({"model":"m","messages":[1],"system":"s"})", "messages[0] must be an object"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "messages[0].role is required"},
      {R"({"model":"m","messages":[{"role":1,"content":"x"}]})", "messages[0].role is required"},
      {R"({"model":"m","messages":[{"role":"system","content":"x"}]})",
       "messages[0].role is invalid"},
      {R"({"model":"m","messages":[{"role":"User","content":"x"}]})",
       "messages[0].role is invalid"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "messages[0].content is required"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}]})",
       "messages[0].content must be a string or array"},
      {R"({"model":"m","messages":[{"role":"user","content":null}]})",
       "messages[0].content must be a string or array"},
      {R"({"model":"m","messages":[{"role":"user","content":[]}]})",
       "messages[0].content must not be empty"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}]},
          {"role":"assistant","content":["x"]}]})",
       "messages[1].content[0] must be an object"},
      {R"({"model":"m","messages":[{"role":"user","content":[{}]}]})",
       "messages[0].content[0].type is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":3}]}]})",
       "messages[0].content[0].type is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
       "messages[0].content[0].text is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image"}]}]})",
       "messages[0].content[0].source is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"document","source":null},
          {"type":"document"}]}]})",
       "messages[0].content[1].source is required"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})",
       "messages[0].content[0].id is required"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t"}]}]})",
       "messages[0].content[0].name is required"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[
          {"type":"tool_use","id":"t","name":"n"}]}]})",
       "messages[0].content[0].input is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result"}]}]})",
       "messages[0].content[0].tool_use_id is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result",
          "tool_use_id":"t"}]}]})",
       "messages[0].content[0].content is required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"Text","text":"a"}]}]})",
       "messages[0].content[0] uses unsupported block type Text"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}]},
          {"role":"user","content":[{"type":"image","source":{}},{"type":"server_tool_use"}]}]})",
       "messages[1].content[1] uses unsupported block type server_tool_use"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":""},
          {"type":"image","source":1},{"type":"tool_use","id":"","name":"","input":null},
          {"type":"tool_result","tool_use_id":"t","content":null},
          {"type":"thinking"},{"type":"redacted_thinking"}]}],"system":[{"type":"text","text":"s"}],
          "thinking":{"type":"enabled","budget_tokens":1}})",
       "pass"},
  };
  // The word "strict" is not one of the modes with rules of their own; it gets the same treatment
  // as "Off" or "Claude-Code" in the next test, so these rows also describe what a mistyped mode
  // does.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(J(c.body), mode("strict")), c.expected) << c.body;
  }
}

// The mode is stripped of blanks at both ends and then compared exactly. A blank mode counts as
// off, but any other unknown word turns the checks on, so a spelling mistake makes validation
// stricter, not looser.
TEST(ValidateAnthropicRequest, ModeIsTrimmedAndCaseSensitive) {
  const util::Json string_content = J(kGood);
  // An array fails the very first check in a checking mode, so a pass for it shows that no check
  // ran at all.
  const util::Json not_object = J("[]");
  // The last entry starts with a three-byte UTF-8 blank. A trim that knew only ASCII spaces would
  // leave it in front of the word, and the body would be refused.
  for (const char* off : {"off", " off ", "", "  \t", "\xe3\x80\x80off"}) {
    EXPECT_EQ(outcome(not_object, mode(off)), "pass") << "[" << off << "]";
  }
  // "Off" is not off: every check runs and string contents are refused.
  EXPECT_EQ(outcome(string_content, mode("Off")), "messages[0].content must be a string or array");
  EXPECT_EQ(outcome(string_content, mode("claude-code")), "pass");
  // The trailing line feed is trimmed as well, so the word is still recognised and string contents
  // stay allowed.
  EXPECT_EQ(outcome(string_content, mode(" anthropic-strict\n")), "pass");
  EXPECT_EQ(outcome(string_content, mode("Claude-Code")),
            "messages[0].content must be a string or array");
  // This mode relaxes the rule on string contents only; the body must still be an object.
  EXPECT_EQ(outcome(not_object, mode("claude-code")), "request body must be a JSON object");
}

// Two separate rules are covered: the top-level thinking member, which matters only in mode
// claude-code, and thinking blocks inside content or system, which are judged in both named modes.
// Changing one must not silently change the other.
TEST(ValidateAnthropicRequest, ThinkingSwitch) {
  // Each call parses a new body, so a thinking value set for one case cannot leak into the next.
  auto body_with = [](const char* thinking) {
    util::Json body = J(kGood);
    body["thinking"] = J(thinking);
    return body;
  };
  const util::Json enabled = body_with(R"({"type":"enabled","budget_tokens":1024})");
  EXPECT_EQ(outcome(enabled, mode("claude-code", false)), "thinking blocks are disabled");
  // A bare true counts as switched on, just like an object whose type is "enabled".
  EXPECT_EQ(outcome(body_with("true"), mode("claude-code", false)), "thinking blocks are disabled");
  // None of these count as switched on. The string "enabled" is not an object with that type, the
  // empty object has no type, and the number 1 is not taken for true.
  for (const char* passes : {"{}", "false", "null", R"("enabled")", "[1]", "1"}) {
    EXPECT_EQ(outcome(body_with(passes), mode("claude-code", false)), "pass") << passes;
  }
  EXPECT_EQ(outcome(enabled, mode("claude-code")), "pass");
  EXPECT_EQ(outcome(enabled, mode("claude-code", true)), "pass");
  // Only in mode claude-code.
  EXPECT_EQ(outcome(enabled, mode("anthropic-strict", false)), "pass");
  // The top-level check comes before the system check.
  util::Json both = enabled;
  // A null system is an error by itself, so this body breaks two rules and the message shows which
  // one is tested first.
  both["system"] = nullptr;
  EXPECT_EQ(outcome(both, mode("claude-code", false)), "thinking blocks are disabled");

  // Thinking blocks in content are refused in every checking mode when not allowed.
  const util::Json second_message_thinking = J(R"({"model":"m","messages":[
      {"role":"user","content":"q"},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}]}]})");
  // There is no top-level thinking member here, so the refusal can only come from the block check.
  // The string content of messages[0] passes in both modes, which lets the check reach
  // messages[1].
  for (const char* m : {"claude-code", "anthropic-strict"}) {
    EXPECT_EQ(outcome(second_message_thinking, mode(m, false)),
              "messages[1].content[0] uses unsupported block type thinking")
        << m;
    EXPECT_EQ(outcome(second_message_thinking, mode(m)), "pass") << m;
  }
  // System blocks go through the same type rule as message blocks; only the path in the error
  // differs, system[0] in place of messages[n].content[0].
  const util::Json redacted_system =
      J(R"({"model":"m","messages":[{"role":"user","content":"q"}],"system":[{"type":"redacted_thinking"}]})");
  EXPECT_EQ(outcome(redacted_system, mode("claude-code", false)),
            "system[0] uses unsupported block type redacted_thinking");
}

// Claude Code sends a system message inside `messages` with its default model: its own mode
// takes one whose content is a string or text blocks, and every other mode still refuses it.
TEST(ValidateAnthropicRequest, SystemMessagesInsideTheConversation) {
  struct Case {
    const char* system_content;  // the content of messages[1], role "system"
    const char* claude_code;     // outcome in mode "claude-code"
  };
  // An empty string is accepted but an empty array is not. The tool_result row is complete and
  // thinking blocks are allowed by the unset switch, so both are refused purely because a system
  // message takes nothing but text blocks. Extra members such as cache_control do no harm.
  const std::vector<Case> cases = {
      {R"("be brief")", "pass"},
      {R"("")", "pass"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}])", "pass"},
      {R"([])", "messages[1].content must not be empty"},
      {R"([{"type":"text"}])", "messages[1].content[0].text is required"},
      {R"([{"type":"text","text":"a"},{"type":"image","source":{}}])",
       "messages[1].content[1] must be a text block"},
      {R"([{"type":"thinking","thinking":"t"}])", "messages[1].content[0] must be a text block"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])",
       "messages[1].content[0] must be a text block"},
      {R"(null)", "messages[1].content must be a string or array"},
      {R"({"text":"a"})", "messages[1].content must be a string or array"},
  };
  for (const auto& c : cases) {
    util::Json body = J(kGood);
    // The system message lands at index 1, between two user messages, which is why the expected
    // paths start with messages[1]. The braces build an object because each inner pair begins with
    // a string.
    body["messages"].push_back({{"role", "system"}, {"content", J(c.system_content)}});
    body["messages"].push_back({{"role", "user"}, {"content", "next"}});
    EXPECT_EQ(outcome(body, mode("claude-code")), c.claude_code) << c.system_content;
    // The role is checked before the content, so even the rows with broken content report the role
    // here.
    EXPECT_EQ(outcome(body, mode("anthropic-strict")), "messages[1].role is invalid") << c.system_content;
  }
  // A missing content is still required; other roles stay refused in the mode.
  EXPECT_EQ(outcome(J(R"({"model":"m","messages":[{"role":"system"}]})"), mode("claude-code")),
            "messages[0].content is required");
  // Only the exact word "system" gains the exception. The content taken from kGood stays valid, so
  // the role is the sole reason for the refusal.
  for (const char* role : {"developer", "tool", "System"}) {
    util::Json body = J(kGood);
    body["messages"][0]["role"] = role;
    EXPECT_EQ(outcome(body, mode("claude-code")), "messages[0].role is invalid") << role;
  }
}

// The caller supplies the path prefix, and the function appends the block index and the member.
// The first block passes; the second lacks both id and input, and id is reported because it is
// checked first.
TEST(ValidateContentBlocks, PathAndIndexInEveryMessage) {
  const util::Json blocks = J(R"([{"type":"text","text":"a"},{"type":"tool_use","name":"n"}])");
  EXPECT_EQ(proxy::validate_content_blocks(blocks.get_ref<const util::Json::array_t&>(), true,
                                           "messages[4].content"),
            "messages[4].content[1].id is required");
  // An empty list is an error in its own right, reported under the bare prefix without an index.
  EXPECT_EQ(proxy::validate_content_blocks({}, true, "system"), "system must not be empty");
}

// This body meets every condition at once, so the next test can break one at a time. The wanted
// stop sequence and the system phrase both sit in second place, so code that looked only at the
// first entry would fail on the unmodified body.
constexpr const char* kClassifier = R"({
  "model": "claude-haiku", "max_tokens": 64,
  "thinking": {"type": "disabled"},
  "stop_sequences": ["\n", "</block>"],
  "system": [{"type": "text", "text": "cache"},
             {"type": "text", "text": "You are a security monitor for autonomous AI coding agents."}],
  "messages": [{"role": "user", "content": "ls -la"}]})";

TEST(ClassifierRequest, EveryConditionInTurn) {
  const util::Json base = J(kClassifier);
  EXPECT_TRUE(proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::Anthropic, base));
  EXPECT_FALSE(proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::OpenAiChat, base));
  EXPECT_FALSE(
      proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::OpenAiResponses, base));

  struct Change {
    const char* key;
    const char* value;  // nullptr removes the member
    bool expected;
  };
  // The limit must be the integer 64: 64.0 and 6.4e1 equal it in value but parse as floating point
  // and are refused. Empty tools count as no tools. The stop sequence must match exactly, while
  // the system phrase may sit anywhere in the text, in its exact case, even in a block without a
  // type.
  const std::vector<Change> changes = {
      {"max_tokens", "65", false},
      {"max_tokens", "64.0", false},
      {"max_tokens", "6.4e1", false},
      {"max_tokens", R"("64")", false},
      {"max_tokens", nullptr, false},
      {"tools", R"([{"name":"t"}])", false},
      {"tools", "[]", true},
      {"tools", "{}", true},
      {"thinking", nullptr, false},
      {"thinking", R"({"type":"enabled"})", false},
      {"thinking", R"("disabled")", false},
      {"stop_sequences", R"(["</block> "])", false},
      {"stop_sequences", R"("</block>")", false},
      {"stop_sequences", nullptr, false},
      {"system", R"("Act as a security monitor for autonomous AI coding agents now")", true},
      {"system", R"("security monitor for autonomous ai coding agents")", false},
      {"system", R"([{"text":"a security monitor for autonomous AI coding agents"}])", true},
      {"system", R"([{"type":"text","text":["security monitor for autonomous AI coding agents"]}])",
       false},
      {"system", nullptr, false},
  };
  for (const auto& c : changes) {
    // Starting from a new copy keeps changes from adding up, so a false result is due to this
    // row's member alone.
    util::Json body = base;
    if (c.value == nullptr) {
      body.erase(c.key);
    } else {
      body[c.key] = J(c.value);
    }
    EXPECT_EQ(proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::Anthropic, body),
              c.expected)
        << c.key << " = " << (c.value ? c.value : "(removed)");
  }
  // Values that are not objects must give false without an exception, since looking up a member by
  // name in them would throw.
  for (const char* other : {"[]", "null", "64"}) {
    EXPECT_FALSE(proxy::is_claude_code_auto_mode_classifier_request(ApiProtocol::Anthropic, J(other)));
  }
}

// The reply is edited in place. Only objects whose type is exactly one of the two thinking words
// go; a bare string or a numeric type is kept as it is, in its old position.
TEST(ClassifierStrip, RemovesThinkingBlocksKeepingOrder) {
  util::Json reply = J(R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},
      {"type":"redacted_thinking","data":"d"},{"type":"tool_use","id":"t"},"raw",{"type":7}],"id":"m"})");
  proxy::strip_anthropic_thinking_blocks_for_classifier(reply);
  // Comparing serialised text makes the order of the remaining elements count.
  EXPECT_EQ(util::dump_json(reply),
            testkit::compact(R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},
                "raw",{"type":7}],"id":"m"})"));

  // Without an object that holds a content array there is nothing to strip, so the value must come
  // back unchanged, even where a top-level array contains a thinking block.
  for (const char* unchanged : {R"({"content":"thinking"})", R"([{"type":"thinking"}])", "null"}) {
    util::Json value = J(unchanged);
    proxy::strip_anthropic_thinking_blocks_for_classifier(value);
    EXPECT_EQ(util::dump_json(value), testkit::compact(unchanged));
  }
}

}  // namespace
