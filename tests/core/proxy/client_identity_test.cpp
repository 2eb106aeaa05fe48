// Client kind and session id from headers, user agent and body, with the order of sources.
#include "core/proxy/client_identity.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace {

using testkit::J;
using util::HeaderMap;

// Checks how a request is attributed to a kind of client and to a session, using headers, user
// agent and JSON body. Both lookups are ordered lists in which the first usable source wins, so
// many cases supply several sources at once and expect the earlier one. Session ids are trimmed,
// and blank or wrongly typed values are passed over in favour of the next source. Body and header
// lookups are tested apart, then combined with the user fallbacks, and last comes the encoding of
// a session id into a profiler session id. The functions are called directly, without a server.
TEST(InferClientKind, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    HeaderMap headers;
    std::optional<std::string_view> agent;
    ApiProtocol dialect;
    std::string_view kind;
  };
  // The order is Claude Code by x-app or agent, then Codex, then opencode, and last the dialect.
  // x-app must equal the name after trimming, ignoring case, while agents match on a part of the
  // text. For the Codex and opencode headers presence is enough, so an empty or non-ASCII value
  // still counts. An x-app value with a control byte is ignored altogether.
  const std::vector<Case> cases = {
      {"x-app exact", {{"x-app", "claude-code"}}, {}, ApiProtocol::OpenAiChat, "claude-code"},
      {"x-app any case, spaces", {{"x-app", "  Claude-CODE\t"}}, {}, ApiProtocol::Anthropic,
       "claude-code"},
      {"x-app prefix only", {{"x-app", "claude-code-extra"}}, {}, ApiProtocol::Anthropic,
       "anthropic-compatible"},
      {"x-app prefix rescued by agent", {{"x-app", "claude-code-x"}}, "claude-cli/1.0",
       ApiProtocol::Anthropic, "claude-code"},
      {"agent claude code beats codex", {{"x-codex-session-id", "s"}}, "Codex (Claude Code)",
       ApiProtocol::OpenAiResponses, "claude-code"},
      {"agent CLAUDE-CLI beats opencode", {}, "opencode CLAUDE-CLI/2", ApiProtocol::Anthropic,
       "claude-code"},
      {"empty codex header counts", {{"x-codex-session-id", ""}}, {}, ApiProtocol::Anthropic,
       "codex"},
      {"non-ascii codex header counts", {{"x-codex-session-id", "\xe4\xb8\x96"}}, "curl/8",
       ApiProtocol::OpenAiChat, "codex"},
      {"codex agent", {}, "codex_cli_rs/0.40", ApiProtocol::OpenAiResponses, "codex"},
      {"codex before opencode", {{"x-opencode-session-id", "a"}}, "CODEX", ApiProtocol::OpenAiChat,
       "codex"},
      {"opencode header", {{"x-opencode-session-id", " "}}, {}, ApiProtocol::OpenAiChat,
       "opencode"},
      {"opencode agent on anthropic", {}, "opencode/0.3", ApiProtocol::Anthropic, "opencode"},
      {"no hints anthropic", {}, {}, ApiProtocol::Anthropic, "anthropic-compatible"},
      {"no hints chat", {{"x-app", "cli"}}, "curl/8", ApiProtocol::OpenAiChat,
       "openai-compatible"},
      {"no hints responses", {}, {}, ApiProtocol::OpenAiResponses, "openai-compatible"},
      {"x-app with control byte ignored", {{"x-app", "claude-code\x01"}}, {},
       ApiProtocol::Anthropic, "anthropic-compatible"},
  };
  for (const auto& c : cases) {
    // The agent is passed separately and is not looked up in the headers, so the rows can vary one
    // without the other.
    EXPECT_EQ(proxy::infer_client_kind(c.headers, c.agent, c.dialect), c.kind) << c.name;
  }
}

TEST(StringOrObjectId, OnlyTrimmedNonEmptyStrings) {
  const util::Json id_object = J(R"({"id":"  conv_1 "})");
  EXPECT_EQ(proxy::extract_string_or_object_id(&id_object), "conv_1");
  // An id must be a string with something left after trimming. Numbers are not converted, and an
  // array is not searched for a string.
  const std::vector<std::string> none = {R"({"id":7})", R"({"id":" "})", R"({})", "null", "12",
                                         "true", R"(["a"])", R"("  ")"};
  for (const auto& text : none) {
    const util::Json value = J(text);
    EXPECT_FALSE(proxy::extract_string_or_object_id(&value)) << text;
  }
  // A null pointer stands for a missing member and gives no id, just as a JSON null does.
  EXPECT_FALSE(proxy::extract_string_or_object_id(nullptr));
  // The escape is decoded by the JSON parser to an ideographic space, so trimming has to cover
  // Unicode spaces and not only ASCII ones.
  const util::Json plain = J(R"("\u3000abc\n")");
  EXPECT_EQ(proxy::extract_string_or_object_id(&plain), "abc");
}

TEST(BodySessionId, SourcesInOrderSkippingUnusableOnes) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  // The order is metadata.session_id, metadata.conversation_id, session_id, conversation,
  // container; the last two may be a string or an object with an id. A blank, a number, a null or
  // a metadata that is not an object moves the search on. User ids are not accepted here, and
  // neither is a body that is an array or a string.
  const std::vector<Case> cases = {
      {R"({"metadata":{"session_id":" s1 ","conversation_id":"c"},"session_id":"x"})", "s1"},
      {R"({"metadata":{"session_id":"  ","conversation_id":"c2"},"session_id":"x"})", "c2"},
      {R"({"metadata":{"session_id":5,"conversation_id":null},"session_id":"top"})", "top"},
      {R"({"metadata":"str","session_id":"", "conversation":"conv"})", "conv"},
      {R"({"conversation":{"id":" c3 "},"container":"k"})", "c3"},
      {R"({"conversation":{"id":3},"container":{"id":"box"}})", "box"},
      {R"({"conversation":[],"container":"  "})", std::nullopt},
      {R"({"metadata":{"user_id":"u"},"user":"v"})", std::nullopt},
      {R"([{"session_id":"a"}])", std::nullopt},
      {R"("session")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::extract_body_session_id(J(c.body)), c.expected) << c.body;
  }
}

TEST(HeaderSessionId, HeadersInTheirOrderBlankAndNonAsciiSkipped) {
  // Listed from lowest to highest priority, so taking the first entry of the map would give h9 and
  // fail. The numbers in the values are the ranks.
  const HeaderMap all = {
      {"x-opencode-session-id", "h9"}, {"x-codex-session-id", "h8"},
      {"x-claude-code-session-id", "h7"}, {"x-claude-session-id", "h6"},
      {"x-client-session-id", "h5"}, {"x-app-session-id", "h4"},
      {"x-conversation-id", "h3"}, {"x-session-id", "h2"}, {"x-qora-session-id", " h1 "}};
  EXPECT_EQ(proxy::extract_header_session_id(all), "h1");

  // Dropping the winner each time walks the list down to the last header.
  const std::vector<std::string> order = {
      "x-qora-session-id",   "x-session-id",        "x-conversation-id",
      "x-app-session-id",    "x-client-session-id", "x-claude-session-id",
      "x-claude-code-session-id", "x-codex-session-id", "x-opencode-session-id"};
  HeaderMap remaining = all;
  for (size_t i = 0; i < order.size(); ++i) {
    // After i removals the best header left is the one of rank i + 1, so each position in the
    // order is checked once.
    EXPECT_EQ(proxy::extract_header_session_id(remaining), "h" + std::to_string(i + 1));
    remaining.erase(order[i]);
  }
  EXPECT_FALSE(proxy::extract_header_session_id(remaining));

  // The two stronger headers are unusable, one blank and one with bytes outside ASCII, so the
  // third in rank decides.
  const HeaderMap skipped = {{"X-Qora-Session-Id", "  "},
                             {"x-session-id", "caf\xc3\xa9"},
                             {"x-conversation-id", "conv-7"}};
  EXPECT_EQ(proxy::extract_header_session_id(skipped), "conv-7");
}

TEST(RequestSessionId, BodyThenHeadersThenUserFallbacks) {
  const HeaderMap headers = {{"x-session-id", "hdr"}};
  EXPECT_EQ(proxy::extract_request_session_id(J(R"({"session_id":"body"})"), headers), "body");
  // A user id in the metadata ranks below the headers, although it comes from the body.
  EXPECT_EQ(proxy::extract_request_session_id(J(R"({"metadata":{"user_id":"u"}})"), headers),
            "hdr");
  // With no session id anywhere, metadata.user_id is tried before user, and it is trimmed like the
  // others.
  EXPECT_EQ(proxy::extract_request_session_id(J(R"({"metadata":{"user_id":" u "},"user":"v"})"),
                                              {}),
            "u");
  // An empty user id does not end the search; user is still tried.
  EXPECT_EQ(proxy::extract_request_session_id(J(R"({"metadata":{"user_id":""},"user":"v"})"), {}),
            "v");
  EXPECT_FALSE(proxy::extract_request_session_id(J(R"({"user":7})"), {}));

  // A request whose only hint is `user` has a request session but no profiler session.
  const util::Json only_user = J(R"({"user":"dev@example"})");
  EXPECT_EQ(proxy::extract_request_session_id(only_user, {}), "dev@example");
  // The body lookup on its own leaves out the user fallbacks; only the combined lookup above
  // applies them.
  EXPECT_FALSE(proxy::extract_body_session_id(only_user));
  EXPECT_FALSE(proxy::extract_header_session_id({}));
}

TEST(ProfilerSessionId, UrlSafeBase64WithoutPadding) {
  // One byte needs two characters, and the usual "==" padding is left off; the three bytes of
  // "abc" fill four characters exactly.
  EXPECT_EQ(proxy::profiler_session_id_for("a"), "session_YQ");
  EXPECT_EQ(proxy::profiler_session_id_for("abc"), "session_YWJj");
  // Bytes that give '+' and '/' in the standard alphabet give '-' and '_'.
  EXPECT_EQ(proxy::profiler_session_id_for("\xfb\xff\xbf"), "session_-_-_");
  EXPECT_EQ(proxy::profiler_session_id_for("\xe4\xb8\x96"), "session_5LiW");
  // The id depends on the input alone, so later turns of a session map to the same profiler
  // session.
  EXPECT_EQ(proxy::profiler_session_id_for("s-1"), proxy::profiler_session_id_for("s-1"));
}

}  // namespace
