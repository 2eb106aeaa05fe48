// Client key resolution: which gateway key a client model request runs under, or why it is
// refused. Looks the presented key up by its hash, applies the key's enabled flag and
// endpoint list, and falls back to the wildcard key (while it is enabled) for requests
// without a key or with a key that matches no stored key. Refusals are written to the event
// log, except those caused by a database failure or an unreadable stored endpoint list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <functional>

#include "core/api_keys/key_table.h"
#include "core/events/event_log.h"
#include "core/util/result.h"

namespace api_keys {

// The gateway key a request runs under.
struct ResolvedApiKey {
  int64_t id = 0;  // the wildcard row's id when the wildcard key answered
  std::string name;
  bool is_wildcard = false;
  std::optional<int64_t> max_concurrency;
  // The presented key after trimming; empty when the wildcard key answered a request
  // without a key.
  std::string key;
};

// Why a key was refused.
struct ApiKeyAuthError {
  enum class Kind { Missing, Invalid, Disabled, Forbidden };

  Kind kind = Kind::Invalid;
  std::string message;

  // 403 "endpoint_forbidden" for Forbidden, 401 "invalid_api_key" for every other kind.
  [[nodiscard]] int http_status() const noexcept { return kind == Kind::Forbidden ? 403 : 401; }
  [[nodiscard]] std::string_view error_code() const noexcept {
    return kind == Kind::Forbidden ? "endpoint_forbidden" : "invalid_api_key";
  }
};

inline constexpr std::string_view kMissingKeyMessage = "API key is required";
inline constexpr std::string_view kInvalidKeyMessage = "Invalid API key provided";
inline constexpr std::string_view kDisabledKeyMessage = "API key is disabled";
inline constexpr std::string_view kForbiddenEndpointMessage = "API key is not authorized for this endpoint";
inline constexpr std::string_view kInvalidPolicyMessage = "API key endpoint policy is invalid";

// A resolved key or a refusal.
using ResolveResult = util::Result<ResolvedApiKey, ApiKeyAuthError>;

// Runs synchronously on its own connection (call it on the blocking pool). `presented_key`
// is the key text from the request headers, `endpoint` the endpoint's name ("anthropic",
// "openai" or a custom endpoint id); the address and user agent only go into refusal events.
ResolveResult resolve_api_key(const std::filesystem::path& db_path,
                              std::optional<std::string_view> presented_key,
                              std::optional<std::string_view> endpoint,
                              std::optional<std::string_view> client_address,
                              std::optional<std::string_view> user_agent);

// Where a refusal's event goes.
using RefusalSink = std::function<void(events::RecordEventInput)>;

// The same decision from the in-memory key table, without a database trip: a refusal's event
// is handed to `record_refusal` instead of written.
ResolveResult resolve_api_key_in(const KeyTable& table, std::optional<std::string_view> presented_key,
                                 std::optional<std::string_view> endpoint,
                                 std::optional<std::string_view> client_address,
                                 std::optional<std::string_view> user_agent, const RefusalSink& record_refusal);

}  // namespace api_keys
