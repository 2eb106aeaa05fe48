// The gateway key store: issuing keys, listing them with masked texts, changing their
// settings, deleting and revealing them, with an audit row and a gateway event for every
// change; plus the module's shared helpers (key hash, masks, endpoint lists, stored timestamp
// reading, the module's database connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/gateway_events.h"
#include "core/storage/connection.h"
#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace api_keys {

// "sk-qora-" followed by 32 characters of the URL-safe base64 alphabet.
inline constexpr std::string_view kKeyTextPrefix = "sk-qora-";
inline constexpr size_t kKeyTextLength = 40;
inline constexpr size_t kMaxNameChars = 100;
inline constexpr size_t kMaxDescriptionChars = 500;

// One key as the key list shows it (never its full text).
struct ApiKeyListItem {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> masked_key;  // none for the wildcard key
  bool is_wildcard = false;
  bool enabled = false;
  std::optional<std::string> created_at;    // RFC 3339, UTC
  std::optional<std::string> last_used_at;  // RFC 3339, UTC
  int64_t request_count = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  std::optional<std::vector<std::string>> allowed_endpoints;  // none: every endpoint
  std::optional<int64_t> max_concurrency;
};

// The reply to a creation: the one place besides reveal where the full key text appears.
struct CreateApiKeyResult {
  int64_t id = 0;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;  // RFC 3339, UTC
};

// The module's connection, borrowed from the shared pool ("failed to open db {path}").
util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path);

// Creates an enabled key. `name` and `description` are trimmed; the endpoint list is
// normalised; the limit is stored as given. The key text is encrypted with the key file of
// `home_dir` before anything is stored.
util::Result<CreateApiKeyResult> create_api_key(
    const std::filesystem::path& db_path, const std::filesystem::path& home_dir,
    std::string_view name, std::optional<std::string_view> description,
    const std::optional<std::vector<std::string>>& allowed_endpoints,
    std::optional<int64_t> max_concurrency, std::optional<std::string_view> client_address);

// Every key, the wildcard key first, the others newest first.
util::Result<std::vector<ApiKeyListItem>> list_api_keys(const std::filesystem::path& db_path);

// Changes a key's settings. Each of `allowed_endpoints` and `max_concurrency` is either not
// given (outer optional empty: left alone) or given as a value or as none (cleared).
util::Result<void> update_api_key_settings(
    const std::filesystem::path& db_path, int64_t id, std::optional<bool> enabled,
    const std::optional<std::optional<std::vector<std::string>>>& allowed_endpoints,
    std::optional<std::optional<int64_t>> max_concurrency,
    std::optional<std::string_view> client_address);

// Deletes a key (never the wildcard key).
util::Result<void> delete_api_key(const std::filesystem::path& db_path, int64_t id,
                                  std::optional<std::string_view> client_address);

// The full key text, or none for the wildcard key, an unknown id, a key without ciphertext
// or a ciphertext that no longer decrypts. Only database failures are errors.
util::Result<std::optional<std::string>> reveal_api_key(const std::filesystem::path& db_path,
                                                         const std::filesystem::path& home_dir,
                                                         int64_t id);

// Lowercase hex SHA-256 of the key text's bytes; the only way from a key text to its row.
std::string hash_key(std::string_view key_text);

// prefix + "****" + suffix, an absent part counting as empty.
std::string mask_key(std::optional<std::string_view> prefix, std::optional<std::string_view> suffix);
// First 6 characters, "****", last 4 characters (parts overlap for short texts).
std::string mask_revealed_key(std::string_view key_text);

// Lists from the admin API: entries trimmed, an empty entry refused ("allowedEndpoints must
// not contain empty endpoint IDs"), duplicates dropped keeping the first, an empty result
// giving none.
util::Result<std::optional<std::vector<std::string>>> normalize_allowed_endpoints(
    const std::optional<std::vector<std::string>>& endpoints);
// Stored list texts: must be one JSON array of strings, else none; entries trimmed, empty
// ones and duplicates dropped; an empty result gives none. Never fails.
std::optional<std::vector<std::string>> parse_allowed_endpoints(std::optional<std::string_view> stored);

// Reads whatever a key-related timestamp column holds (milliseconds as integer, real or
// text, or an RFC 3339 text) as an RFC 3339 text in UTC; a column index beyond the row is an
// error.
util::Result<std::optional<std::string>> row_timestamp_to_iso(const storage::Statement& row, int column);

// Inserts one audit row (operator NULL, created_at the current RFC 3339 time).
util::Result<void> record_audit_log(storage::Connection& connection, std::optional<int64_t> key_id,
                                    std::optional<std::string_view> key_name,
                                    std::string_view operation,
                                    std::optional<std::string_view> details,
                                    std::optional<std::string_view> client_address);

// Records one key-management event; a failed write is logged, never fails the change.
void record_management_event(const std::filesystem::path& db_path, events::KeyChange change, int64_t key_id,
                             std::string_view key_name, std::optional<std::string_view> client_address);

namespace detail {
template <typename J, typename T>
J optional_json(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}
}  // namespace detail

// JSON forms with the keys in field order for an ordered JSON type (ascending for util::Json).
template <typename J>
void to_json(J& out, const ApiKeyListItem& item) {
  using detail::optional_json;
  out = J::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["description"] = optional_json<J>(item.description);
  out["maskedKey"] = optional_json<J>(item.masked_key);
  out["isWildcard"] = item.is_wildcard;
  out["enabled"] = item.enabled;
  out["createdAt"] = optional_json<J>(item.created_at);
  out["lastUsedAt"] = optional_json<J>(item.last_used_at);
  out["requestCount"] = item.request_count;
  out["totalInputTokens"] = item.total_input_tokens;
  out["totalOutputTokens"] = item.total_output_tokens;
  out["allowedEndpoints"] = optional_json<J>(item.allowed_endpoints);
  out["maxConcurrency"] = optional_json<J>(item.max_concurrency);
}

template <typename J>
void to_json(J& out, const CreateApiKeyResult& result) {
  out = J::object();
  out["id"] = result.id;
  out["key"] = result.key;
  out["name"] = result.name;
  out["description"] = detail::optional_json<J>(result.description);
  out["createdAt"] = result.created_at;
}

}  // namespace api_keys
