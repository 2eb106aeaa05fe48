// The compatibility-mode cache. The key is built before the lock is taken, and the lock is
// held for one lookup or one insert, never across an upstream call.
#include "server/proxy/compat_cache.h"

#include <system_error>

#include "core/proxy/compatibility.h"

namespace road {

OpenAiCompatibilityMode cached_openai_compatibility_mode(const AppState& state,
                                                         std::string_view provider_id,
                                                         ApiProtocol target,
                                                         std::string_view model, bool tools,
                                                         bool reasoning) {
  if (!state.openai_compatibility_modes) return OpenAiCompatibilityMode::Standard;
  const std::string key =
      proxy::openai_compatibility_cache_key(provider_id, target, model, tools, reasoning);
  auto& cache = *state.openai_compatibility_modes;
  try {
    std::lock_guard lock(cache.mutex);
    auto it = cache.map.find(key);
    return it == cache.map.end() ? OpenAiCompatibilityMode::Standard : it->second;
  } catch (const std::system_error&) {
    // An unusable lock means starting from the plain body.
    return OpenAiCompatibilityMode::Standard;
  }
}

void remember_openai_compatibility_mode(const AppState& state, std::string_view provider_id,
                                        ApiProtocol target, std::string_view model, bool tools,
                                        bool reasoning, OpenAiCompatibilityMode mode) {
  if (mode == OpenAiCompatibilityMode::Standard || !state.openai_compatibility_modes) return;
  std::string key =
      proxy::openai_compatibility_cache_key(provider_id, target, model, tools, reasoning);
  auto& cache = *state.openai_compatibility_modes;
  try {
    std::lock_guard lock(cache.mutex);
    cache.map.insert_or_assign(std::move(key), mode);
  } catch (const std::system_error&) {
    // An unusable lock skips the store; the next request learns again.
  }
}

}  // namespace road
