// The one server-wide state handed to every handler. Copies cost one reference count and
// share every member: the configuration (read by deep-copy snapshots, changed only by
// replace_config), the in-flight and byte counters, the learned compatibility modes, the
// process sampler, the outbound client, the login sessions and the profiler switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/types.h"
#include "core/observability/runtime_sampler.h"
#include "core/protocol/endpoint_ref.h"
#include "core/util/result.h"
#include "core/version/version_check.h"

namespace api_keys {
class CachedEncryptionKey;
class KeyTableCache;
}
namespace observability {
class LogWriter;
}
namespace http {
class Client;
class Request;
struct Response;
}  // namespace http
namespace auth {
class SessionStore;
}
class ChangeLock;
namespace road {
struct RoadRequest;
}

// A map guarded by its own mutex; no code holds two of these at once.
template <class Map>
struct Guarded {
  mutable std::mutex mutex;
  Map map;
};

using CountMap = std::map<std::string, std::uint64_t, std::less<>>;
using NestedCountMap = std::map<std::string, CountMap, std::less<>>;

// The process sampler (CPU share, byte rates) behind its own mutex.
struct SharedSampler {
  explicit SharedSampler(observability::RuntimeMetricsSampler s) : sampler(std::move(s)) {}
  std::mutex mutex;
  observability::RuntimeMetricsSampler sampler;
};

// The live configuration: an immutable value shared by every reader that took it, swapped
// whole under the exclusive lock. A reader holds the shared lock only to copy the pointer, so
// a request's snapshot costs no deep copy. `replace_mutex` serialises whole replacements
// (validate, save, swap) so the file and memory always end with the same configuration.
struct SharedConfig {
  mutable std::shared_mutex lock;
  std::mutex replace_mutex;
  std::shared_ptr<const config::GatewayConfig> value;
};

// Every member of the server-wide state, held once; each AppState refers to it.
struct AppStateShared {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<const config::GatewayPaths> paths;
  std::shared_ptr<const std::filesystem::path> web_dist;  // null: no UI folder
  std::shared_ptr<Guarded<std::map<std::string, OpenAiCompatibilityMode, std::less<>>>> openai_compatibility_modes;
  std::shared_ptr<std::atomic<std::uint64_t>> active_requests;
  std::shared_ptr<Guarded<CountMap>> active_client_addresses;
  std::shared_ptr<Guarded<CountMap>> active_client_sessions;
  std::shared_ptr<Guarded<CountMap>> active_requests_by_endpoint;
  std::shared_ptr<Guarded<NestedCountMap>> active_client_addresses_by_endpoint;
  std::shared_ptr<Guarded<NestedCountMap>> active_client_sessions_by_endpoint;
  std::shared_ptr<Guarded<std::map<std::int64_t, std::uint64_t>>> active_requests_by_api_key;
  std::shared_ptr<std::atomic<std::uint64_t>> network_ingress_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> network_egress_bytes;
  std::shared_ptr<Guarded<CountMap>> network_ingress_by_endpoint;
  std::shared_ptr<Guarded<CountMap>> network_egress_by_endpoint;
  std::shared_ptr<SharedSampler> runtime_metrics;
  std::shared_ptr<http::Client> http_client;
  std::string version_check_registry_base_url;
  std::string version_check_package_name;
  std::chrono::milliseconds version_check_timeout = version::kDefaultRegistryTimeout;
  std::shared_ptr<auth::SessionStore> sessions;
  std::shared_ptr<std::atomic<std::uint64_t>> profiler_active;
  // Held by every admin change from its snapshot to its replace_config (change_lock.h).
  std::shared_ptr<ChangeLock> config_changes;
  // The request log's writer thread for the database (observability/log_writer.h).
  std::shared_ptr<observability::LogWriter> log_writer;
  // The gateway keys in memory, replaced whenever a key changes (api_keys/key_table.h).
  std::shared_ptr<api_keys::KeyTableCache> key_table;
  // The home folder's key for the key texts stored with request rows, read once.
  std::shared_ptr<api_keys::CachedEncryptionKey> key_sealer;
  // Route tests set this before the router is built: the model routes then hand their request
  // to it instead of the road, to show exactly what they gathered. Null when serving.
  std::shared_ptr<const std::function<http::Response(const road::RoadRequest&)>> road_stand_in;
};

// The state as handlers hold it, by value (a coroutine owns its parameters). The members are
// references into one shared AppStateShared, so `state.config` reads as it always did while a
// copy (one per handler frame and one for the web middleware on every request) costs a single
// reference count instead of one per member, on counts every worker touches. A copy is thus
// a view: a member set through one copy (as route tests set road_stand_in before the
// router is built) is seen through all of them.
class AppState {
 public:
  // A state whose members are all empty (null pointers, empty texts).
  AppState();
  explicit AppState(std::shared_ptr<AppStateShared> shared);
  AppState(const AppState& other) : AppState(other.shared_) {}
  // Takes over the other's reference without touching the count. The moved-from state still
  // names the same members but no longer keeps them alive: like any moved-from value it is
  // only to be destroyed.
  AppState(AppState&& other) noexcept;
  // References cannot be re-pointed: a holder filled after its construction keeps an optional.
  AppState& operator=(const AppState&) = delete;
  AppState& operator=(AppState&&) = delete;
  ~AppState() = default;

  // The members themselves, for a holder that keeps a few of them past every handler (an
  // activity guard, a relay's byte counts) at the cost of one reference.
  const std::shared_ptr<AppStateShared>& shared() const { return shared_; }

 private:
  struct Borrowed {};
  AppState(AppStateShared& members, Borrowed);
  std::shared_ptr<AppStateShared> shared_;

 public:
  std::shared_ptr<SharedConfig>& config;
  std::shared_ptr<const config::GatewayPaths>& paths;
  std::shared_ptr<const std::filesystem::path>& web_dist;
  std::shared_ptr<Guarded<std::map<std::string, OpenAiCompatibilityMode, std::less<>>>>& openai_compatibility_modes;
  std::shared_ptr<std::atomic<std::uint64_t>>& active_requests;
  std::shared_ptr<Guarded<CountMap>>& active_client_addresses;
  std::shared_ptr<Guarded<CountMap>>& active_client_sessions;
  std::shared_ptr<Guarded<CountMap>>& active_requests_by_endpoint;
  std::shared_ptr<Guarded<NestedCountMap>>& active_client_addresses_by_endpoint;
  std::shared_ptr<Guarded<NestedCountMap>>& active_client_sessions_by_endpoint;
  std::shared_ptr<Guarded<std::map<std::int64_t, std::uint64_t>>>& active_requests_by_api_key;
  std::shared_ptr<std::atomic<std::uint64_t>>& network_ingress_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>>& network_egress_bytes;
  std::shared_ptr<Guarded<CountMap>>& network_ingress_by_endpoint;
  std::shared_ptr<Guarded<CountMap>>& network_egress_by_endpoint;
  std::shared_ptr<SharedSampler>& runtime_metrics;
  std::shared_ptr<http::Client>& http_client;
  std::string& version_check_registry_base_url;
  std::string& version_check_package_name;
  std::chrono::milliseconds& version_check_timeout;
  std::shared_ptr<auth::SessionStore>& sessions;
  std::shared_ptr<std::atomic<std::uint64_t>>& profiler_active;
  std::shared_ptr<ChangeLock>& config_changes;
  std::shared_ptr<observability::LogWriter>& log_writer;
  std::shared_ptr<api_keys::KeyTableCache>& key_table;
  std::shared_ptr<api_keys::CachedEncryptionKey>& key_sealer;
  std::shared_ptr<const std::function<http::Response(const road::RoadRequest&)>>& road_stand_in;
};

// Everything that start-up hands to the state; the counters start at zero.
struct AppStateParts {
  config::GatewayConfig config;
  config::GatewayPaths paths;
  std::optional<std::filesystem::path> web_dist;
  std::unique_ptr<observability::RuntimeMetricsSampler> runtime_metrics;  // null: this process's own
  std::shared_ptr<http::Client> http_client;
  std::string version_check_registry_base_url;
  std::string version_check_package_name;
  std::chrono::milliseconds version_check_timeout = version::kDefaultRegistryTimeout;
  std::shared_ptr<auth::SessionStore> sessions;
};

AppState make_app_state(AppStateParts parts);

// A private deep copy of the live configuration.
config::GatewayConfig config_snapshot(const AppState& state);

// The live configuration as it is now, shared and never changed: later replacements swap in
// a new value and leave this one to its holders.
std::shared_ptr<const config::GatewayConfig> shared_config_snapshot(const AppState& state);

// Runs `read` on the live configuration under the read lock and returns its result, for
// readers that need a few facts or one derived copy rather than a whole snapshot. `read`
// must neither block nor wait, and must not keep references into the configuration.
template <class Read>
auto read_config(const AppState& state, Read read) {
  std::shared_lock lock(state.config->lock);
  return read(std::as_const(*state.config->value));
}

// Validates for saving, saves to config.json, then swaps the configuration in memory. An
// error leaves memory unchanged (and the file as the save left it). Replacements run one at a
// time, so concurrent callers can never leave file and memory holding different documents.
util::Result<void> replace_config(const AppState& state, config::GatewayConfig next);

// One request header as clean text: the first value, absent when any byte is neither a tab
// nor visible ASCII, trimmed of spaces and tabs, absent when blank.
std::optional<std::string> header_value(const http::Request& request, std::string_view name);

// The version-check settings from the environment: a set variable is used as it is (even
// empty); unset falls back to the built-in defaults.
std::string version_check_registry_base_url_from_env();
std::string version_check_package_name_from_env();
