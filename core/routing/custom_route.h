// Which enabled custom endpoint, if any, serves a request path. Shared by the fallback that
// dispatches custom endpoints and by the web-login middleware, which leaves those paths open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/types.h"

namespace routing {

enum class CustomRouteKind { AnthropicMessages, AnthropicCountTokens, Models, OpenAiChat, OpenAiResponses };

struct CustomRouteMatch {
  std::string endpoint_id;
  CustomRouteKind kind = CustomRouteKind::AnthropicMessages;

  bool operator==(const CustomRouteMatch&) const = default;
};

// A mount's base path: trimmed of white space, with a leading "/" when it lacks one (an empty
// path is "/"); nothing else is normalised.
std::string custom_base_path(std::string_view path);

// The endpoint's mounts: its `paths` when not empty, else the legacy `path` and `protocol`
// when both are set, else none. Copies, neither trimmed nor checked.
std::vector<config::EndpointPathConfig> custom_endpoint_effective_paths(const config::CustomEndpointConfig& endpoint);

// The first route of an enabled endpoint that equals `path` byte for byte (the raw URI path,
// not decoded; no slash tolerance). Endpoints, mounts and the routes of a protocol are tried
// in order; an unknown protocol word mounts nothing.
std::optional<CustomRouteMatch> match_custom_route(const config::GatewayConfig& config, std::string_view path);

}  // namespace routing
