// The answers the gateway gives by itself on the client model API: the OpenAI-style model list
// built from the configuration, and the rough token estimate of a request body.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/config/types.h"
#include "core/util/json.h"

namespace models {

// Rough size of a request body in tokens; the same rule model routing uses for long contexts.
uint64_t walk(const util::Json& value);

// One entry per model name a client may request on the endpoint: its route keys (trimmed,
// blank ones skipped) and every provider's default model and models, each with the route
// targets it leads to. Names and targets in ascending byte order; `created_seconds` is the
// same in every entry.
util::Json build_models_response(const config::GatewayConfig& config, std::string_view endpoint_name,
                                 int64_t created_seconds);

// {"object":"list","data":[...]} with the current time as `created`.
util::Json model_list_reply(const config::GatewayConfig& config, std::string_view endpoint_name);

}  // namespace models
