// The configuration records: the whole `GatewayConfig` document, its sections, and the five
// fixed paths. Plain values: copying one copies everything (route maps keep their order), and
// a default-constructed record holds exactly the value each key takes when the file omits it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config/route_map.h"
#include "core/util/result.h"

namespace config {

// The `http` section: the plain-HTTP listener.
struct HttpConfig {
  bool enabled = true;
  uint16_t port = 4100;
  std::optional<std::string> host = "127.0.0.1";  // none: the listener binds 127.0.0.1

  bool operator==(const HttpConfig&) const = default;
};

// The `https` section: the TLS listener.
struct HttpsConfig {
  bool enabled = false;
  uint16_t port = 4443;
  std::optional<std::string> host = "127.0.0.1";
  std::string key_path;
  std::string cert_path;
  std::optional<std::string> ca_path;  // kept and written back; no listener reads it

  bool operator==(const HttpsConfig&) const = default;
};

// The `webAuth` section: the password login guarding the admin API.
struct WebAuthConfig {
  bool enabled = false;
  std::optional<std::string> username;
  std::optional<std::string> password_hash;
  std::optional<std::string> password_salt;

  bool operator==(const WebAuthConfig&) const = default;
};

// One model offered by a provider.
struct ProviderModelConfig {
  std::string id;
  std::optional<std::string> label;
  std::optional<bool> non_stream_via_stream;  // when set, overrides the provider's value

  bool operator==(const ProviderModelConfig&) const = default;
};

// One upstream provider. List order matters: routing's fallback takes the first suitable one.
struct ProviderConfig {
  std::string id;
  std::string label;
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> auth_mode;
  std::optional<std::string> default_model;
  std::optional<bool> non_stream_via_stream;
  std::vector<ProviderModelConfig> models;
  std::map<std::string, std::string> extra_headers;  // unordered by meaning; written ascending
  std::optional<std::string> type;                   // unset counts as "openai"

  [[nodiscard]] ProviderConfig clone() const { return *this; }
  bool operator==(const ProviderConfig&) const = default;
};

// Fall-back route targets of a routing section.
struct DefaultsConfig {
  std::optional<std::string> completion;
  std::optional<std::string> reasoning;
  std::optional<std::string> background;
  uint64_t long_context_threshold = 60000;

  bool operator==(const DefaultsConfig&) const = default;
};

// Request checks of an endpoint (Anthropic dialect only).
struct EndpointValidationConfig {
  std::string mode = "off";
  std::optional<bool> allow_experimental_blocks;  // only false forbids thinking content

  bool operator==(const EndpointValidationConfig&) const = default;
};

// The OpenAI compatibility switch of an endpoint.
struct EndpointCompatibilityConfig {
  bool enabled = false;

  bool operator==(const EndpointCompatibilityConfig&) const = default;
};

// The routing section of one client endpoint.
struct EndpointRoutingConfig {
  DefaultsConfig defaults;
  RouteMap model_routes;
  std::optional<EndpointValidationConfig> validation;
  std::optional<EndpointCompatibilityConfig> compatibility;

  [[nodiscard]] EndpointRoutingConfig clone() const { return *this; }
  bool operator==(const EndpointRoutingConfig&) const = default;
};

// One mount of a custom endpoint: a base path and the dialect spoken on it.
struct EndpointPathConfig {
  std::string path;
  std::string protocol;  // "anthropic", "openai-chat", "openai-responses", "openai-auto"

  bool operator==(const EndpointPathConfig&) const = default;
};

// A named, time-stamped copy of a route map.
struct RoutingPreset {
  std::string name;
  RouteMap model_routes;
  int64_t created_at = 0;  // UTC milliseconds

  bool operator==(const RoutingPreset&) const = default;
};

// A user-defined client endpoint. List order matters: the first endpoint serving a path wins.
struct CustomEndpointConfig {
  std::string id;
  std::string label;
  std::optional<bool> deletable;  // only false forbids deleting
  std::vector<EndpointPathConfig> paths;
  std::optional<std::string> path;      // legacy single mount, used when `paths` is empty
  std::optional<std::string> protocol;  // legacy single mount, used when `paths` is empty
  std::optional<bool> enabled;          // only false takes the endpoint out of service
  std::optional<EndpointRoutingConfig> routing;
  std::vector<RoutingPreset> routing_presets;

  [[nodiscard]] CustomEndpointConfig clone() const { return *this; }
  bool operator==(const CustomEndpointConfig&) const = default;
};

// The whole configuration. Default construction gives the default document (the first-run
// file). Members follow the file's key order.
struct GatewayConfig {
  std::optional<HttpConfig> http = HttpConfig{};
  std::optional<HttpsConfig> https = HttpsConfig{};
  std::optional<uint16_t> port = 4100;            // legacy mirror; no listener binds it
  std::optional<std::string> host = "127.0.0.1";  // legacy mirror; no listener binds it
  std::vector<ProviderConfig> providers;
  DefaultsConfig defaults;
  std::optional<bool> enable_routing_fallback = false;
  std::optional<uint32_t> log_retention_days = 30;
  std::optional<uint32_t> log_export_timeout_seconds;
  RouteMap model_routes;
  std::map<std::string, EndpointRoutingConfig> endpoint_routing = {{"anthropic", {}},
                                                                   {"openai", {}}};
  std::vector<CustomEndpointConfig> custom_endpoints;
  std::map<std::string, std::vector<RoutingPreset>> routing_presets;
  std::optional<bool> store_request_payloads = true;
  std::optional<bool> store_response_payloads = true;
  std::optional<bool> store_payloads;
  std::optional<std::string> log_level = "info";
  std::optional<bool> request_logging;   // written only when set
  std::optional<bool> response_logging;  // written only when set
  std::optional<uint64_t> body_limit = 10485760;
  std::optional<WebAuthConfig> web_auth = WebAuthConfig{};

  [[nodiscard]] GatewayConfig clone() const { return *this; }
  bool operator==(const GatewayConfig&) const = default;

  // The `http` section when it is present and enabled (host copied as is, none stays none).
  [[nodiscard]] std::optional<HttpConfig> effective_http() const;
  // The `https` section when it is present, enabled, and names both a key and a certificate
  // file (non-empty texts; blanks count as present).
  [[nodiscard]] std::optional<HttpsConfig> effective_https() const;

  // Start-up checks: a listener is enabled and provider ids are non-empty and unique.
  [[nodiscard]] util::Result<void> validate() const;
  // The start-up checks plus: every route target "provider:model" names an existing provider.
  [[nodiscard]] util::Result<void> validate_for_save() const;
  // Trimmed provider ids, or the first empty / repeated one as an error.
  static util::Result<std::unordered_set<std::string>> validate_provider_ids(
      const std::vector<ProviderConfig>& providers);
  // The route-target part of validate_for_save, against the given trimmed provider ids.
  [[nodiscard]] util::Result<void> validate_route_provider_references(
      const std::unordered_set<std::string>& provider_ids) const;

  // Copy for the web UI: the stored password record (hash and salt) removed, nothing else.
  [[nodiscard]] GatewayConfig sanitize_for_web() const;
};

// The five paths fixed at start-up and shared read-only by the whole server.
struct GatewayPaths {
  std::filesystem::path home_dir;
  std::filesystem::path config_path;  // home_dir / "config.json"
  std::filesystem::path data_dir;     // home_dir / "data"
  std::filesystem::path db_path;      // data_dir / "gateway.db"
  std::filesystem::path log_dir;      // home_dir / "logs"

  bool operator==(const GatewayPaths&) const = default;
};

}  // namespace config
