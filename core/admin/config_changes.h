// Configuration changes made by the admin API, as pure edits of a configuration snapshot: the
// custom endpoint routes, the routing presets and the whole-configuration update. Each returns
// the changed configuration (for the server to validate, save and swap in) or the refusal the
// route answers with; nothing here touches shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/admin/body_record.h"
#include "core/config/types.h"
#include "core/routing/custom_route.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace admin {

// A refusal of a change: the reply status and the message of its `error` member.
struct Refusal {
  int status = 400;
  std::string message;

  bool operator==(const Refusal&) const = default;
};

template <class T>
using Outcome = util::Result<T, Refusal>;

// ---- custom endpoints ----

// The body of create and update; every member optional.
struct CustomEndpointBody {
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<bool> deletable;
  std::optional<std::vector<config::EndpointPathConfig>> paths;
  std::optional<std::string> path;
  std::optional<std::string> protocol;
  std::optional<bool> enabled;
  std::optional<config::EndpointRoutingConfig> routing;
};

// Reads the body, parsed from `text`, as a fixed record (see body_record.h).
BodyRead<CustomEndpointBody> read_custom_endpoint_body(const config::SourceNode& root, std::string_view text);

using routing::custom_endpoint_effective_paths;

struct EndpointChange {
  config::GatewayConfig config;
  config::CustomEndpointConfig endpoint;
};

Outcome<EndpointChange> create_custom_endpoint(const config::GatewayConfig& snapshot, const CustomEndpointBody& body);
Outcome<EndpointChange> update_custom_endpoint(const config::GatewayConfig& snapshot, std::string_view id,
                                               const CustomEndpointBody& body);
Outcome<config::GatewayConfig> delete_custom_endpoint(const config::GatewayConfig& snapshot, std::string_view id);

// ---- routing presets ----

// The preset name body, {"name": ...} or ["..."], parsed from `text`: the name or none.
BodyRead<std::optional<std::string>> read_preset_name_body(const config::SourceNode& root, std::string_view text);

// "anthropic" and "openai" exactly, or the id of a custom endpoint; none otherwise.
std::optional<std::string> parse_preset_endpoint(const config::GatewayConfig& config, std::string_view endpoint);

struct PresetChange {
  config::GatewayConfig config;
  std::vector<config::RoutingPreset> presets;  // the endpoint's list after the change
};

Outcome<PresetChange> create_routing_preset(const config::GatewayConfig& snapshot, std::string_view endpoint,
                                            const std::optional<std::string>& name, int64_t now_ms);
Outcome<config::GatewayConfig> apply_routing_preset(const config::GatewayConfig& snapshot, std::string_view endpoint,
                                                    const std::optional<std::string>& name);
Outcome<PresetChange> delete_routing_preset(const config::GatewayConfig& snapshot, std::string_view endpoint,
                                            std::string_view name);

// ---- whole configuration ----

// Decodes the PUT body and carries the stored login settings over as the update rules say;
// a body that does not decode is refused with "Invalid config payload: {}".
Outcome<config::GatewayConfig> config_for_update(const config::GatewayConfig& stored, const util::OrderedJson& body);

}  // namespace admin
