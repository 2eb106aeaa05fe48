/*
 * Resolves a request path to the custom endpoint that serves it and to the kind of API call it
 * asks for. match_custom_route walks the endpoints in config order, skips disabled ones, and hands
 * each mount of the rest to match_mount. That strips the mount's base path and looks the remainder
 * up in kMountRoutes under the mount's protocol. The first hit wins, so the order of endpoints and
 * mounts decides when two of them share a base.
 */
#include "routing/custom_route.h"

#include <array>

#include "util/text.h"

namespace routing {
namespace {

struct MountRoute {
  std::string_view protocol;
  std::string_view suffix;
  CustomRouteKind kind;
};

constexpr std::array<MountRoute, 11> kMountRoutes{{
    {"anthropic", "/v1/messages", CustomRouteKind::AnthropicMessages},
    {"anthropic", "/v1/v1/messages", CustomRouteKind::AnthropicMessages},
    {"anthropic", "/v1/messages/count_tokens", CustomRouteKind::AnthropicCountTokens},
    {"anthropic", "/v1/v1/messages/count_tokens", CustomRouteKind::AnthropicCountTokens},
    {"openai-chat", "/v1/models", CustomRouteKind::Models},
    {"openai-chat", "/v1/chat/completions", CustomRouteKind::OpenAiChat},
    {"openai-responses", "/v1/models", CustomRouteKind::Models},
    {"openai-responses", "/v1/responses", CustomRouteKind::OpenAiResponses},
    {"openai-auto", "/v1/models", CustomRouteKind::Models},
    {"openai-auto", "/v1/chat/completions", CustomRouteKind::OpenAiChat},
    {"openai-auto", "/v1/responses", CustomRouteKind::OpenAiResponses},
}};

std::optional<CustomRouteKind> match_mount(const config::EndpointPathConfig& mount, std::string_view path) {
  std::string base = custom_base_path(mount.path);
  // A plain prefix test is enough here because the table's suffixes all start with "/": with base
  // "/a", the path "/ab/v1/messages" leaves "b/v1/messages", which equals no suffix.
  if (path.size() < base.size() || path.substr(0, base.size()) != base) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  for (const auto& route : kMountRoutes) {
    if (route.protocol == mount.protocol && route.suffix == rest) return route.kind;
  }
  return std::nullopt;
}

}  // namespace

// Trims the configured path and gives it a leading slash if it lacks one: " foo " becomes "/foo",
// and an empty path becomes "/".
std::string custom_base_path(std::string_view path) {
  std::string_view trimmed = util::trim(path);
  std::string base;
  base.reserve(trimmed.size() + 1);
  if (trimmed.empty() || trimmed.front() != '/') base.push_back('/');
  base.append(trimmed);
  return base;
}

std::vector<config::EndpointPathConfig> custom_endpoint_effective_paths(const config::CustomEndpointConfig& endpoint) {
  // A non-empty list replaces the single path and protocol pair, which counts only when both
  // halves are set.
  if (!endpoint.paths.empty()) return endpoint.paths;
  if (endpoint.path && endpoint.protocol) return {config::EndpointPathConfig{*endpoint.path, *endpoint.protocol}};
  return {};
}

std::optional<CustomRouteMatch> match_custom_route(const config::GatewayConfig& config, std::string_view path) {
  if (path.empty()) path = "/";
  for (const auto& endpoint : config.custom_endpoints) {
    if (endpoint.enabled == false) continue;
    for (const auto& mount : custom_endpoint_effective_paths(endpoint)) {
      if (auto kind = match_mount(mount, path)) return CustomRouteMatch{endpoint.id, *kind};
    }
  }
  return std::nullopt;
}

}  // namespace routing
