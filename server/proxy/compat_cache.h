// The learned compatibility modes of OpenAI-dialect providers, kept in the shared state: once
// a simpler body succeeded for a provider, dialect, model and request shape, later requests of
// that shape start in that mode. In memory only; lost at restart.
#pragma once

#include <string_view>

#include "server/app_state.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"

namespace road {

// The mode stored for this shape, or standard when nothing is stored.
OpenAiCompatibilityMode cached_openai_compatibility_mode(const AppState& state,
                                                         std::string_view provider_id,
                                                         ApiProtocol target,
                                                         std::string_view model, bool tools,
                                                         bool reasoning);

// Stores `mode` for this shape, replacing an earlier one; standard is never stored.
void remember_openai_compatibility_mode(const AppState& state, std::string_view provider_id,
                                        ApiProtocol target, std::string_view model, bool tools,
                                        bool reasoning, OpenAiCompatibilityMode mode);

}  // namespace road
