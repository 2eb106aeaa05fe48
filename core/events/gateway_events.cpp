// Builders of the gateway's events and the best-effort direct write (see gateway_events.h).
#include "core/events/gateway_events.h"

#include <fmt/format.h>

#include <utility>

#include "core/util/warning_limiter.h"

namespace events {

namespace {

// Builds the gateway's event records and offers one direct write that turns failure into a
// warning. Each builder collects its party and message, passes them through one shared helper for
// the common fields, then adds details or a mode where the event has them. No builder touches the
// database or sets created_at, so an event gets its time when it is recorded unless the caller
// fills it in first.
RecordEventInput made(std::string_view type, std::string_view level, std::string_view source,
                      std::string_view title, std::optional<std::string> message, Party party) {
  RecordEventInput input;
  // The cast selects the Party base of the input, so one assignment moves in all the party fields
  // and leaves the event's own fields alone.
  static_cast<Party&>(input) = std::move(party);
  input.type = std::string(type);
  input.level = std::string(level);
  input.source = std::string(source);
  input.title = std::string(title);
  input.message = std::move(message);
  return input;
}

// The views point at string literals, which live as long as the program, so returning this struct
// by value leaves nothing dangling.
struct KeyChangeText {
  std::string_view type;
  std::string_view title;
  std::string_view message;  // formatted with the key's name
};

KeyChangeText key_change_text(KeyChange change) {
  switch (change) {
    case KeyChange::Created:
      return {"api_key_created", "API key created", "Created API key {}"};
    case KeyChange::EndpointsUpdated:
      return {"api_key_endpoints_updated", "API key endpoints updated", "Updated allowed endpoints for {}"};
    case KeyChange::MaxConcurrencyUpdated:
      return {"api_key_max_concurrency_updated", "API key max concurrency updated", "Updated max concurrency for {}"};
    case KeyChange::Enabled:
      return {"api_key_enabled", "API key enabled", "Enabled API key {}"};
    case KeyChange::Disabled:
      return {"api_key_disabled", "API key disabled", "Disabled API key {}"};
    // Leaves the switch for the return below, which gives the function a result on every path. A
    // new enumerator without its own case would also come out as api_key_deleted.
    case KeyChange::Deleted:
      break;
  }
  return {"api_key_deleted", "API key deleted", "Deleted API key {}"};
}

}  // namespace

RecordEventInput key_refused(Party party, std::string title, std::string message, util::Json details) {
  // The title goes in as a view and is copied by the helper, while message and party are moved and
  // must not be read afterwards.
  RecordEventInput input = made("api_key_auth_failure", "warn", "auth", title, std::move(message), std::move(party));
  input.details = std::move(details);
  return input;
}

RecordEventInput key_changed(KeyChange change, int64_t key_id, std::string_view key_name,
                             std::optional<std::string_view> client_address) {
  const KeyChangeText text = key_change_text(change);
  // Only the key's id and name and, when known, the client address are filled in; endpoint, key
  // value and user agent stay absent.
  Party party;
  party.api_key_id = key_id;
  party.api_key_name = std::string(key_name);
  if (client_address) party.ip_address = std::string(*client_address);
  // The template is chosen at run time, so fmt cannot check it during compilation and needs the
  // runtime wrapper. Each template may ask for one argument only; a second placeholder would
  // throw. Enabled with the name "ci" gives "Enabled API key ci".
  return made(text.type, "info", "api-keys", text.title, fmt::format(fmt::runtime(text.message), key_name),
              std::move(party));
}

RecordEventInput key_concurrency_rejected(Party party, std::uint64_t current, std::int64_t limit) {
  // Built before the party is moved below, because it reads the key's name. A key named "ci" with
  // limit 4 ends the text in "API key ci exceeded max concurrency of 4"; a missing name is
  // formatted as empty text.
  std::string message = fmt::format("Request rejected: API key {} exceeded max concurrency of {}",
                                    party.api_key_name.value_or(""), limit);
  RecordEventInput input = made("api_key_concurrency_rejected", "warn", "auth", "API key concurrency limit exceeded",
                                std::move(message), std::move(party));
  input.details = util::Json{{"currentCount", current}, {"maxConcurrency", limit}};
  return input;
}

RecordEventInput provider_request_failed(Party party, std::string message, std::string_view provider_id) {
  RecordEventInput input =
      made("provider_proxy_failure", "error", "proxy", "Provider request failed", std::move(message), std::move(party));
  input.details = util::Json{{"provider", std::string(provider_id)}};
  return input;
}

// The fields of learned are views owned by the caller. Each one used is copied into the message,
// the mode or the details, so the returned event can be queued after those strings are gone.
RecordEventInput compatibility_mode_learned(Party party, const CompatibilityLearned& learned) {
  std::string message = fmt::format("Provider {} accepted {} requests after retrying in {} mode", learned.provider_id,
                                    learned.target_protocol, learned.mode);
  RecordEventInput input = made("openai_compatibility_mode_learned", "info", "proxy",
                                "OpenAI compatibility mode learned", std::move(message), std::move(party));
  // Set separately because the shared helper has no mode parameter; the other builders leave this
  // column absent.
  input.mode = std::string(learned.mode);
  input.details = util::Json{{"model", std::string(learned.model)},
                             {"provider", std::string(learned.provider_id)},
                             {"requestProtocol", std::string(learned.request_protocol)},
                             {"targetProtocol", std::string(learned.target_protocol)}};
  return input;
}

// No client or key is attached, only the endpoint. An absent message stays absent rather than
// becoming empty text.
RecordEventInput non_json_upstream_error_fallback(std::string_view endpoint, std::optional<std::string> message,
                                                  util::Json details) {
  Party party;
  party.endpoint = std::string(endpoint);
  RecordEventInput input = made("non_json_upstream_error_fallback", "warn", "proxy",
                                "Non-JSON upstream error fallback", std::move(message), std::move(party));
  input.details = std::move(details);
  return input;
}

// Address and user agent are kept for both outcomes, but the username is written only on success;
// a failed attempt stores a fixed message without the name tried.
RecordEventInput web_login(bool success, std::string_view username, std::optional<std::string> ip_address,
                           std::optional<std::string> user_agent) {
  Party party;
  party.ip_address = std::move(ip_address);
  party.user_agent = std::move(user_agent);
  if (success) {
    return made("web_auth_login_success", "info", "web-auth", "Web login succeeded",
                "Authenticated web user " + std::string(username), std::move(party));
  }
  return made("web_auth_login_failure", "warn", "web-auth", "Web login failed", std::string("Invalid credentials"),
              std::move(party));
}

// The figures appear twice, as a sentence in the message and as separate values in details, so
// readers of details need not parse the text. The party is empty because the event covers an
// outage and not one request.
RecordEventInput storage_writes_recovered(const StorageRecovery& recovery) {
  std::string message =
      fmt::format("Request log writes failed for {} ms; {} operations lost, {} dropped. First error: {}",
                  recovery.duration_ms, recovery.failed_operations, recovery.dropped_operations, recovery.first_error);
  RecordEventInput input = made("storage_write_failed", "warn", "gateway", "Request log writes failed",
                                std::move(message), Party{});
  input.details = util::Json{{"durationMs", recovery.duration_ms},
                             {"failedOperations", recovery.failed_operations},
                             {"droppedOperations", recovery.dropped_operations},
                             {"firstError", recovery.first_error}};
  return input;
}

void record_best_effort(const std::filesystem::path& db_path, const RecordEventInput& input) {
  auto recorded = record_event(db_path, input);
  // The label carries the event type and no ids or message text, so repeated failures of one type
  // give the same label.
  if (!recorded) util::warn_dropped_write(fmt::format("recording a {} event", input.type), recorded.error());
}

}  // namespace events
