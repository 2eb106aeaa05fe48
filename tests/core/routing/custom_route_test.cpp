// Which custom endpoint serves a raw request path: effective mounts, base paths, the routes
// each protocol mounts, and the order in which endpoints and mounts are tried.
#include <gtest/gtest.h>

#include "core/config/codec.h"
#include "core/routing/custom_route.h"
#include "support/config_text.h"

namespace {

using routing::CustomRouteKind;
using routing::CustomRouteMatch;
using routing::match_custom_route;

using testkit::config_from_text;

// A non-empty paths list wins and the legacy pair is then ignored; an empty list falls back to the
// pair. Values are returned as written: " a " keeps its blanks and the unknown protocol "x" stays,
// because trimming and the choice of routes happen later.
TEST(CustomEndpointEffectivePaths, PathsElseTheLegacyPairElseNone) {
  auto config = config_from_text(R"({"customEndpoints": [
      {"id": "both", "paths": [{"path": " a ", "protocol": "x"}], "path": "/legacy", "protocol": "anthropic"},
      {"id": "legacy", "paths": [], "path": "/legacy", "protocol": "anthropic"},
      {"id": "half", "path": "/legacy"},
      {"id": "none"}]})");
  // This must be an ASSERT, since the lines below index the list and would read past its end if an
  // endpoint were dropped.
  ASSERT_EQ(config.custom_endpoints.size(), 4u);
  using config::EndpointPathConfig;
  using Paths = std::vector<EndpointPathConfig>;
  // The parentheses around Paths are needed: the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(routing::custom_endpoint_effective_paths(config.custom_endpoints[0]), (Paths{{" a ", "x"}}));
  EXPECT_EQ(routing::custom_endpoint_effective_paths(config.custom_endpoints[1]),
            (Paths{{"/legacy", "anthropic"}}));
  // A legacy path without a protocol is only half a pair and yields no mount.
  EXPECT_TRUE(routing::custom_endpoint_effective_paths(config.custom_endpoints[2]).empty());
  EXPECT_TRUE(routing::custom_endpoint_effective_paths(config.custom_endpoints[3]).empty());
}

// Only the ends are trimmed, and a slash is added only when none is there. Inner blanks and a
// trailing slash survive, so "  /team-a/ " becomes "/team-a/", not "/team-a".
TEST(CustomBasePath, TrimsAndPutsASlashInFront) {
  EXPECT_EQ(routing::custom_base_path("team-a"), "/team-a");
  EXPECT_EQ(routing::custom_base_path("  /team-a/ \t"), "/team-a/");
  // An empty path becomes a lone slash. Route suffixes bring their own slash, so a mount at the
  // root answers "//v1/models" and not "/v1/models".
  EXPECT_EQ(routing::custom_base_path(""), "/");
  EXPECT_EQ(routing::custom_base_path("   "), "/");
  EXPECT_EQ(routing::custom_base_path("a b"), "/a b");
}

// A request matches when it equals the base path followed by one of the protocol's route suffixes,
// byte for byte. For example "/trail/" plus "/v1/chat/completions" gives a double slash, and the
// tidy single-slash form finds nothing.
TEST(MatchCustomRoute, RouteTable) {
  // The order of the endpoints matters. "first" and "second" both mount /shared: messages go to
  // "first", but its Anthropic mount has no model list, so /shared/v1/models moves on to the
  // second mount of "second". An endpoint without an enabled member counts as enabled.
  auto config = config_from_text(R"({"customEndpoints": [
      {"id": "ant", "paths": [{"path": "/ant", "protocol": "anthropic"}]},
      {"id": "chat", "paths": [{"path": "/chat", "protocol": "openai-chat"}]},
      {"id": "resp", "paths": [{"path": "/resp", "protocol": "openai-responses"}]},
      {"id": "auto", "paths": [{"path": "team-a", "protocol": "openai-auto"}]},
      {"id": "spaced", "paths": [{"path": "  /sp ace ", "protocol": "anthropic"}]},
      {"id": "slash", "paths": [{"path": "/trail/", "protocol": "openai-chat"}]},
      {"id": "root", "paths": [{"path": "", "protocol": "openai-chat"}]},
      {"id": "cased", "paths": [{"path": "/cased", "protocol": "OpenAI-Chat"}]},
      {"id": "legacy", "path": "/old", "protocol": "openai-responses"},
      {"id": "half", "path": "/half"},
      {"id": "off", "enabled": false, "paths": [{"path": "/off", "protocol": "anthropic"}]},
      {"id": "on", "enabled": true, "paths": [{"path": "/on", "protocol": "anthropic"}]},
      {"id": "first", "paths": [{"path": "/shared", "protocol": "anthropic"}]},
      {"id": "second", "paths": [{"path": "/other", "protocol": "openai-chat"},
                                 {"path": "/shared", "protocol": "openai-auto"}]},
      {"id": "multi", "paths": [{"path": "/m1", "protocol": "anthropic"}, {"path": "/m2", "protocol": "openai-chat"}]}
  ]})");
  struct Case {
    std::string path;
    // An empty optional means that no endpoint takes the path; otherwise both the endpoint id and
    // the route kind must agree.
    std::optional<CustomRouteMatch> match;
  };
  // The configured path is normalised but the request is not. "team-a" in the config gains a
  // slash, while a request for "team-a/v1/models" without one fails. Letter case, a trailing
  // slash, doubled slashes and dot segments all prevent a match. The doubled /v1/v1 is accepted on
  // the Anthropic mount because it is a route of its own there.
  const Case cases[] = {
      {"/ant/v1/messages", CustomRouteMatch{"ant", CustomRouteKind::AnthropicMessages}},
      {"/ant/v1/v1/messages", CustomRouteMatch{"ant", CustomRouteKind::AnthropicMessages}},
      {"/ant/v1/messages/count_tokens", CustomRouteMatch{"ant", CustomRouteKind::AnthropicCountTokens}},
      {"/ant/v1/v1/messages/count_tokens", CustomRouteMatch{"ant", CustomRouteKind::AnthropicCountTokens}},
      {"/ant/v1/models", std::nullopt},  // Anthropic mounts have no model list
      {"/chat/v1/models", CustomRouteMatch{"chat", CustomRouteKind::Models}},
      {"/chat/v1/chat/completions", CustomRouteMatch{"chat", CustomRouteKind::OpenAiChat}},
      {"/chat/v1/responses", std::nullopt},
      {"/chat/v1/messages/count_tokens", std::nullopt},  // OpenAI mounts count no tokens
      {"/resp/v1/responses", CustomRouteMatch{"resp", CustomRouteKind::OpenAiResponses}},
      {"/resp/v1/chat/completions", std::nullopt},
      {"/team-a/v1/models", CustomRouteMatch{"auto", CustomRouteKind::Models}},
      {"/team-a/v1/chat/completions", CustomRouteMatch{"auto", CustomRouteKind::OpenAiChat}},
      {"/team-a/v1/responses", CustomRouteMatch{"auto", CustomRouteKind::OpenAiResponses}},
      {"team-a/v1/models", std::nullopt},
      {"/sp ace/v1/messages", CustomRouteMatch{"spaced", CustomRouteKind::AnthropicMessages}},
      {"/sp%20ace/v1/messages", std::nullopt},  // compared raw, never decoded
      {"/trail//v1/chat/completions", CustomRouteMatch{"slash", CustomRouteKind::OpenAiChat}},
      {"/trail/v1/chat/completions", std::nullopt},
      {"//v1/models", CustomRouteMatch{"root", CustomRouteKind::Models}},
      {"/v1/models", std::nullopt},
      {"/cased/v1/chat/completions", std::nullopt},  // the protocol word is case-sensitive
      {"/old/v1/responses", CustomRouteMatch{"legacy", CustomRouteKind::OpenAiResponses}},
      {"/half/v1/messages", std::nullopt},
      {"/off/v1/messages", std::nullopt},
      {"/on/v1/messages", CustomRouteMatch{"on", CustomRouteKind::AnthropicMessages}},
      {"/shared/v1/messages", CustomRouteMatch{"first", CustomRouteKind::AnthropicMessages}},
      {"/shared/v1/models", CustomRouteMatch{"second", CustomRouteKind::Models}},
      {"/m2/v1/chat/completions", CustomRouteMatch{"multi", CustomRouteKind::OpenAiChat}},
      {"/ANT/v1/messages", std::nullopt},
      {"/ant/v1/messages/", std::nullopt},
      {"/ant//v1/messages", std::nullopt},
      {"/ant/v1/messages?x=1", std::nullopt},  // callers pass the path without the query
      {"/ant/x/../v1/messages", std::nullopt},
      {"/an", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  // All rows run against the same config, so a row expecting no match also proves that none of the
  // other endpoints picks up the path by accident.
  for (const auto& c : cases) EXPECT_EQ(match_custom_route(config, c.path), c.match) << c.path;
}

}  // namespace
