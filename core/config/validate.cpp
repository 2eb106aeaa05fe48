// Checks made before a configuration is used (start-up) or saved (every replacement), and the
// small selectors and copies on GatewayConfig. Checks stop at the first fault with one message.
#include <fmt/format.h>

#include "core/config/types.h"
#include "core/util/text.h"

namespace config {

std::optional<HttpConfig> GatewayConfig::effective_http() const {
  // An absent section and a disabled one give the same empty result, so a caller needs only one
  // test.
  if (!http || !http->enabled) return std::nullopt;
  return *http;
}

std::optional<HttpsConfig> GatewayConfig::effective_https() const {
  if (!https || !https->enabled) return std::nullopt;
  if (https->key_path.empty() || https->cert_path.empty()) return std::nullopt;
  return *https;
}

GatewayConfig GatewayConfig::sanitize_for_web() const {
  // The secrets are cleared in a copy, so the live configuration keeps its hash and salt;
  // `enabled` and the username stay in the result.
  GatewayConfig copy = *this;
  if (copy.web_auth) {
    copy.web_auth->password_hash.reset();
    copy.web_auth->password_salt.reset();
  }
  return copy;
}

util::Result<std::unordered_set<std::string>> GatewayConfig::validate_provider_ids(
    const std::vector<ProviderConfig>& providers) {
  std::unordered_set<std::string> ids;
  for (const auto& provider : providers) {
    // Ids are compared after trimming, so " a " and "a" count as a repeat. The set holds the
    // trimmed text, which is what route targets are matched against.
    std::string id(util::trim(provider.id));
    if (id.empty()) return util::make_error("Provider ID 不能为空");
    // Tested before the insert, because the insert moves `id` away and the message still needs it.
    if (ids.contains(id)) return util::make_error("Provider ID 重复: {}", id);
    ids.insert(std::move(id));
  }
  return ids;
}

util::Result<void> GatewayConfig::validate() const {
  bool http_on = http && http->enabled;
  bool https_on = https && https->enabled;
  if (!http_on && !https_on) return util::make_error("至少需要启用 HTTP 或 HTTPS 协议");
  // Only a failure matters here; the set of ids itself is dropped.
  auto ids = validate_provider_ids(providers);
  if (!ids) return std::move(ids).error();
  return util::ok();
}

namespace {

using ProviderIds = std::unordered_set<std::string>;

// A target "provider:model" must name a provider; a target without a colon always passes.
util::Result<void> check_target(const ProviderIds& ids, const std::string& label,
                                const std::string& target) {
  // Only the first colon splits the target: in "openai:gpt:4" the provider is "openai", and the
  // model part is not examined.
  size_t colon = target.find(':');
  if (colon == std::string::npos) return util::ok();
  // Trimmed like the ids in the set, so " openai :m" finds "openai". A target such as ":m" leaves
  // nothing and is refused by the next test.
  std::string_view provider = util::trim(std::string_view(target).substr(0, colon));
  if (provider.empty()) return util::make_error("{} 的路由目标 provider 不能为空: {}", label, target);
  if (!ids.contains(std::string(provider))) {
    return util::make_error("{} 的路由目标引用了不存在的 Provider: {}", label, provider);
  }
  return util::ok();
}

// Tests the three optional targets in a fixed order and returns the first fault; an unset target
// is skipped. `base` is the prefix for messages: "defaults" gives "defaults.completion".
util::Result<void> check_defaults(const ProviderIds& ids, std::string_view base,
                                  const DefaultsConfig& defaults) {
  if (defaults.completion) {
    auto r = check_target(ids, fmt::format("{}.completion", base), *defaults.completion);
    if (!r) return r;
  }
  if (defaults.reasoning) {
    auto r = check_target(ids, fmt::format("{}.reasoning", base), *defaults.reasoning);
    if (!r) return r;
  }
  if (defaults.background) {
    auto r = check_target(ids, fmt::format("{}.background", base), *defaults.background);
    if (!r) return r;
  }
  return util::ok();
}

util::Result<void> check_routes(const ProviderIds& ids, std::string_view base, const RouteMap& routes) {
  for (const auto& [key, target] : routes) {
    auto r = check_target(ids, fmt::format("{}.{}", base, key), target);
    if (!r) return r;
  }
  return util::ok();
}

}  // namespace

// Goes from the global section to the endpoint sections and then the custom endpoints, and ends at
// the first fault. `ids` must hold trimmed ids, since targets are trimmed before the lookup.
util::Result<void> GatewayConfig::validate_route_provider_references(const ProviderIds& ids) const {
  if (auto r = check_defaults(ids, "defaults", defaults); !r) return r;
  if (auto r = check_routes(ids, "modelRoutes", model_routes); !r) return r;
  for (const auto& [endpoint, section] : endpoint_routing) {
    if (auto r = check_defaults(ids, fmt::format("endpointRouting.{}.defaults", endpoint), section.defaults); !r) {
      return r;
    }
    if (auto r = check_routes(ids, fmt::format("endpointRouting.{}.modelRoutes", endpoint), section.model_routes); !r) {
      return r;
    }
  }
  for (const auto& endpoint : custom_endpoints) {
    // Without a routing section there are no targets to check. `enabled` is not consulted, so a
    // disabled endpoint with a bad target still fails the check.
    if (!endpoint.routing) continue;
    const auto& section = *endpoint.routing;
    if (auto r = check_defaults(ids, fmt::format("customEndpoints.{}.routing.defaults", endpoint.id),
                                section.defaults);
        !r) {
      return r;
    }
    if (auto r = check_routes(ids, fmt::format("customEndpoints.{}.routing.modelRoutes", endpoint.id),
                              section.model_routes);
        !r) {
      return r;
    }
  }
  return util::ok();
}

util::Result<void> GatewayConfig::validate_for_save() const {
  // The start-up checks run first, so a bad provider list is reported before any route target.
  // `validate` hands back no ids, so the set is built again below.
  if (auto r = validate(); !r) return r;
  auto ids = validate_provider_ids(providers);
  if (!ids) return std::move(ids).error();
  return validate_route_provider_references(*ids);
}

}  // namespace config
