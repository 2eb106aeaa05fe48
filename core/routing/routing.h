// Model routing: which configured provider receives a client request and under which model
// name. A pure function of the request's configuration snapshot, endpoint, dialect and body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/types.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace routing {

// The outcome of routing: the chosen provider and the upstream model name. `provider` points
// into the configuration the target was resolved from (a request's configuration snapshot),
// which the caller keeps for as long as it uses the target: a provider's entry holds its whole
// model list, which a copy per request would rebuild string by string.
struct RouteTarget {
  const config::ProviderConfig* provider = nullptr;
  std::string provider_id;
  std::string model;
};

// Chooses the provider and model for one request. `model` is the body's `model` member when it
// is a string, exactly as sent; `thinking` is set when the body asks for extended thinking.
// Fails with one of the fixed user-facing messages.
util::Result<RouteTarget> resolve_route(const config::GatewayConfig& config, const EndpointRef& endpoint,
                                        ApiProtocol client_protocol, const util::Json& body,
                                        const std::optional<std::string>& model, bool thinking);

// The routing section that serves an endpoint: the built-in endpoints' own; for a custom
// endpoint its `routing`, else `endpointRouting` under its id, else the section of its
// dialect's family ("anthropic" or "openai"). Null when there is none.
const config::EndpointRoutingConfig* routing_config_for_endpoint(const config::GatewayConfig& config,
                                                                 const EndpointRef& endpoint, ApiProtocol protocol);

// Well-known model aliases (trimmed and lower-cased first); none for anything else.
std::optional<std::string> apply_model_alias(std::string_view name);

// Rough size of a JSON value in tokens: strings count a quarter of their bytes plus one,
// numbers two, booleans one, null nothing; member names count nothing.
uint64_t estimate_token_budget(const util::Json& value);

// The route value one routing section chooses for a model: an exact key first, then the most
// specific `*` pattern (earliest wins a tie).
std::optional<std::string> find_mapped_identifier(const std::optional<std::string>& model,
                                                  const config::EndpointRoutingConfig& routing);

// Turns a target text ("provider:model", "provider:*" or a bare model name) into a provider
// and model.
std::optional<RouteTarget> resolve_by_identifier(std::string_view identifier,
                                                 const std::vector<config::ProviderConfig>& providers,
                                                 const std::optional<std::string>& client_model);

// The name under which one provider serves a requested name (itself or its alias), if any.
std::optional<std::string> resolve_provider_model(const config::ProviderConfig& provider, std::string_view name);

// Whole-text match of a route key with `*` wildcards (each any run of characters other than a
// line feed; every other character matches itself, case-sensitively).
bool wildcard_matches(std::string_view pattern, std::string_view text);

}  // namespace routing
