// The gateway's events, each built in one place: the type, level, source and title of every
// event the gateway records are fixed here, and callers pass only the facts that vary (who
// made the request, what happened). Where a row goes (the log writer's queue or a direct
// write) stays the caller's choice; a direct write that must not change the caller's
// outcome goes through record_best_effort, which logs a failure instead of dropping it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/event_log.h"
#include "core/util/json.h"

namespace events {

// A client's gateway key refused (warn, "auth"); the title names the reason.
RecordEventInput key_refused(Party party, std::string title, std::string message, util::Json details);

// A gateway key changed through the admin API (info, "api-keys").
enum class KeyChange { Created, EndpointsUpdated, MaxConcurrencyUpdated, Enabled, Disabled, Deleted };
RecordEventInput key_changed(KeyChange change, int64_t key_id, std::string_view key_name,
                             std::optional<std::string_view> client_address);

// A request refused because its key has `current` requests running at its limit (warn, "auth").
RecordEventInput key_concurrency_rejected(Party party, std::uint64_t current, std::int64_t limit);

// The provider could not be reached (error, "proxy").
RecordEventInput provider_request_failed(Party party, std::string message, std::string_view provider_id);

// A provider took an OpenAI-dialect request only in a simpler compatibility mode (info, "proxy").
struct CompatibilityLearned {
  std::string_view provider_id;
  std::string_view model;
  std::string_view request_protocol;
  std::string_view target_protocol;
  std::string_view mode;
};
RecordEventInput compatibility_mode_learned(Party party, const CompatibilityLearned& learned);

// A provider's error that was not JSON, answered with the gateway's own error (warn, "proxy").
RecordEventInput non_json_upstream_error_fallback(std::string_view endpoint, std::optional<std::string> message,
                                                  util::Json details);

// A web login attempt (info on success, warn on failure; "web-auth").
RecordEventInput web_login(bool success, std::string_view username, std::optional<std::string> ip_address,
                           std::optional<std::string> user_agent);

// Request log writes work again after failing for `duration_ms` (warn, "gateway").
struct StorageRecovery {
  std::int64_t duration_ms = 0;
  std::uint64_t failed_operations = 0;
  std::uint64_t dropped_operations = 0;
  std::string first_error;
};
RecordEventInput storage_writes_recovered(const StorageRecovery& recovery);

// Writes an event whose failure must not change the caller's outcome: a failed write is
// logged as a warning (at most once per 10 s per event type) and the caller goes on.
void record_best_effort(const std::filesystem::path& db_path, const RecordEventInput& input);

}  // namespace events
