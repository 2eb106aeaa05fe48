/*
 * Matches a request path against the mounts of custom endpoints by comparing text in place.
 * match_custom_route walks the endpoints and passes each mount to match_mount, which goes through
 * the route table and lets is_route test the path. The base spelling exists twice, built as a
 * string in custom_base_path and implied in is_route, and both must agree. The same holds for the
 * choice of mounts, made in custom_endpoint_effective_paths and again in match_custom_route.
 */
#include "core/routing/custom_route.h"

#include <array>

#include "core/util/text.h"

namespace routing {
namespace {

// One servable route; the views point at string literals, so rows need no storage of their own.
struct MountRoute {
  std::string_view protocol;
  std::string_view suffix;
  CustomRouteKind kind;
};

// The array size must equal the row count: a spare row would have an empty protocol and suffix,
// and a mount with an empty protocol would match it at its bare base path.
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

// Whether `path` is `base` followed by `suffix`, where the base is `mount_path` as
// custom_base_path spells it; compared in place, without building the route texts.
bool is_route(std::string_view path, std::string_view trimmed_mount, std::string_view suffix) {
  // A mount without a leading "/" borrows it from the path: for mount "api", "/api/v1/models"
  // becomes "api/v1/models" and is compared with "api" plus "/v1/models".
  if (trimmed_mount.empty() || trimmed_mount.front() != '/') {
    if (path.empty() || path.front() != '/') return false;
    path.remove_prefix(1);
  }
  // The length test stops prefix and suffix from overlapping: mount "/v1" with suffix "/v1/models"
  // needs 13 characters, so "/v1/models" with its 10 is refused although it passes both other
  // tests.
  return path.size() == trimmed_mount.size() + suffix.size() && path.starts_with(trimmed_mount) &&
         path.ends_with(suffix);
}

std::optional<CustomRouteKind> match_mount(std::string_view mount_path, std::string_view protocol,
                                           std::string_view path) {
  // The mount path is trimmed, but the protocol word is compared exactly as configured.
  std::string_view trimmed = util::trim(mount_path);
  for (const auto& route : kMountRoutes) {
    if (route.protocol == protocol && is_route(path, trimmed, route.suffix)) return route.kind;
  }
  return std::nullopt;
}

}  // namespace

// A trailing slash stays, so "api/" gives "/api/" and its routes contain a double slash.
std::string custom_base_path(std::string_view path) {
  std::string_view trimmed = util::trim(path);
  std::string base;
  base.reserve(trimmed.size() + 1);
  if (trimmed.empty() || trimmed.front() != '/') base.push_back('/');
  base.append(trimmed);
  return base;
}

std::vector<config::EndpointPathConfig> custom_endpoint_effective_paths(const config::CustomEndpointConfig& endpoint) {
  if (!endpoint.paths.empty()) return endpoint.paths;
  if (endpoint.path && endpoint.protocol) return {config::EndpointPathConfig{*endpoint.path, *endpoint.protocol}};
  return {};
}

std::optional<CustomRouteMatch> match_custom_route(const config::GatewayConfig& config, std::string_view path) {
  if (path.empty()) path = "/";
  // Walks the mounts the way custom_endpoint_effective_paths lists them, without copying.
  for (const auto& endpoint : config.custom_endpoints) {
    if (endpoint.enabled == false) continue;
    // A non-empty list hides the legacy pair even when none of its mounts match.
    if (!endpoint.paths.empty()) {
      for (const auto& mount : endpoint.paths) {
        if (auto kind = match_mount(mount.path, mount.protocol, path)) return CustomRouteMatch{endpoint.id, *kind};
      }
    } else if (endpoint.path && endpoint.protocol) {
      if (auto kind = match_mount(*endpoint.path, *endpoint.protocol, path)) {
        return CustomRouteMatch{endpoint.id, *kind};
      }
    }
  }
  return std::nullopt;
}

}  // namespace routing
