/*
 * Builds the server-wide state and gives handlers access to the live configuration. make_app_state
 * allocates the shared members once, and each AppState made from them binds references to that
 * block and keeps it alive through one shared_ptr. Readers copy the configuration pointer under a
 * brief shared lock, while replace_config validates and saves a new value before swapping the
 * pointer, so a snapshot already taken never changes. The remaining helpers clean request headers
 * and read the version-check settings from the environment.
 */
#include "server/app_state.h"

#include <cstdlib>

#include "core/api_keys/crypto.h"
#include "core/api_keys/key_table.h"
#include "server/change_lock.h"
#include "core/observability/log_writer.h"
#include "core/config/files.h"
#include "http/message.h"
#include "core/util/headers.h"
#include "core/util/text.h"

namespace {

template <class T>
std::shared_ptr<T> fresh() {
  return std::make_shared<T>();
}

// A variable that is set but empty comes back as an empty string, so the callers' value_or keeps
// it. An unset one, or one whose bytes are not valid UTF-8, gives nullopt and so falls back to the
// default.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AppState::AppState() : AppState(std::make_shared<AppStateShared>()) {}

// The references are bound through *shared before the body moves the pointer into shared_. They
// name members of the heap block, not of the pointer, so the move leaves them valid.
AppState::AppState(std::shared_ptr<AppStateShared> shared) : AppState(*shared, Borrowed{}) {
  shared_ = std::move(shared);
}

// Binding must come before the move, because other.shared_ is null afterwards. For the same reason
// a moved-from state must not be copied or moved again: either would dereference null.
AppState::AppState(AppState&& other) noexcept : AppState(*other.shared_, Borrowed{}) {
  shared_ = std::move(other.shared_);
}

// Only binds the references and leaves shared_ empty. The delegating constructors must fill
// shared_ in their bodies, or nothing held by this state would keep the members alive. A new
// member needs an entry here as well as in AppStateShared.
AppState::AppState(AppStateShared& members, Borrowed)
    : config(members.config),
      paths(members.paths),
      web_dist(members.web_dist),
      openai_compatibility_modes(members.openai_compatibility_modes),
      active_requests(members.active_requests),
      active_client_addresses(members.active_client_addresses),
      active_client_sessions(members.active_client_sessions),
      active_requests_by_endpoint(members.active_requests_by_endpoint),
      active_client_addresses_by_endpoint(members.active_client_addresses_by_endpoint),
      active_client_sessions_by_endpoint(members.active_client_sessions_by_endpoint),
      active_requests_by_api_key(members.active_requests_by_api_key),
      network_ingress_bytes(members.network_ingress_bytes),
      network_egress_bytes(members.network_egress_bytes),
      network_ingress_by_endpoint(members.network_ingress_by_endpoint),
      network_egress_by_endpoint(members.network_egress_by_endpoint),
      runtime_metrics(members.runtime_metrics),
      http_client(members.http_client),
      version_check_registry_base_url(members.version_check_registry_base_url),
      version_check_package_name(members.version_check_package_name),
      version_check_timeout(members.version_check_timeout),
      sessions(members.sessions),
      profiler_active(members.profiler_active),
      config_changes(members.config_changes),
      log_writer(members.log_writer),
      key_table(members.key_table),
      key_sealer(members.key_sealer),
      road_stand_in(members.road_stand_in) {}

// Each assignment below goes through a reference into the shared block, so copies of the returned
// state see the same members.
AppState make_app_state(AppStateParts parts) {
  AppState state(std::make_shared<AppStateShared>());
  state.config = std::make_shared<SharedConfig>();
  state.config->value = std::make_shared<const config::GatewayConfig>(std::move(parts.config));
  state.paths = std::make_shared<const config::GatewayPaths>(std::move(parts.paths));
  if (parts.web_dist) state.web_dist = std::make_shared<const std::filesystem::path>(std::move(*parts.web_dist));
  state.openai_compatibility_modes = fresh<Guarded<std::map<std::string, OpenAiCompatibilityMode, std::less<>>>>();
  state.active_requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.active_client_addresses = fresh<Guarded<CountMap>>();
  state.active_client_sessions = fresh<Guarded<CountMap>>();
  state.active_requests_by_endpoint = fresh<Guarded<CountMap>>();
  state.active_client_addresses_by_endpoint = fresh<Guarded<NestedCountMap>>();
  state.active_client_sessions_by_endpoint = fresh<Guarded<NestedCountMap>>();
  state.active_requests_by_api_key = fresh<Guarded<std::map<std::int64_t, std::uint64_t>>>();
  state.network_ingress_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.network_egress_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.network_ingress_by_endpoint = fresh<Guarded<CountMap>>();
  state.network_egress_by_endpoint = fresh<Guarded<CountMap>>();
  state.runtime_metrics = std::make_shared<SharedSampler>(
      parts.runtime_metrics ? std::move(*parts.runtime_metrics) : observability::RuntimeMetricsSampler());
  state.http_client = std::move(parts.http_client);
  state.version_check_registry_base_url = std::move(parts.version_check_registry_base_url);
  state.version_check_package_name = std::move(parts.version_check_package_name);
  state.version_check_timeout = parts.version_check_timeout;
  state.sessions = std::move(parts.sessions);
  state.profiler_active = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.config_changes = std::make_shared<ChangeLock>();
  // These three read state.paths, which therefore has to be set first; parts.paths was already
  // moved from above.
  state.log_writer = observability::log_writer_for(state.paths->db_path);
  state.key_table = std::make_shared<api_keys::KeyTableCache>(state.paths->db_path);
  state.key_sealer = std::make_shared<api_keys::CachedEncryptionKey>(state.paths->home_dir);
  return state;
}

// The temporary shared pointer keeps the value alive until the deep copy is done, and the copying
// happens after the read lock is released.
config::GatewayConfig config_snapshot(const AppState& state) { return *shared_config_snapshot(state); }

std::shared_ptr<const config::GatewayConfig> shared_config_snapshot(const AppState& state) {
  std::shared_lock lock(state.config->lock);
  // The returned pointer is copied before the lock's destructor runs, so it cannot race with the
  // swap in replace_config.
  return state.config->value;
}

util::Result<void> replace_config(const AppState& state, config::GatewayConfig next) {
  // Held across validate, save and swap; save_config takes only its own leaf lock inside.
  std::lock_guard replacing(state.config->replace_mutex);
  if (auto valid = next.validate_for_save(); !valid) return valid.error();
  // A failed validation or save returns before the swap, so readers keep the old configuration.
  // The new value is moved only after the save has read it.
  if (auto saved = config::save_config(*state.paths, next); !saved) return saved.error();
  // Allocated before the exclusive lock is taken, so readers wait for no more than a pointer swap.
  auto replacement = std::make_shared<const config::GatewayConfig>(std::move(next));
  std::unique_lock lock(state.config->lock);
  state.config->value.swap(replacement);
  lock.unlock();  // the old value is freed outside the lock (or by its last reader)
  return {};
}

std::optional<std::string> header_value(const http::Request& request, std::string_view name) {
  auto it = request.headers().find(name);
  if (it == request.headers().end()) return std::nullopt;
  auto clean = util::clean_header_value(it->value());
  if (!clean) return std::nullopt;
  return std::string(*clean);
}

std::string version_check_registry_base_url_from_env() {
  return env_text("QORA_VERSION_CHECK_REGISTRY_BASE_URL").value_or(QORA_DEFAULT_REGISTRY_BASE_URL);
}

std::string version_check_package_name_from_env() {
  return env_text("QORA_VERSION_CHECK_PACKAGE_NAME").value_or("@qora/gateway");
}
