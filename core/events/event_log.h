// The gateway event log: notable events (logins, refused keys, key changes, upstream
// failures) appended to gateway_events and read back newest first, page by page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/connection.h"
#include "core/util/json.h"
#include "core/storage/json_fields.h"
#include "core/util/result.h"

namespace events {

// Who an event is about: the request's endpoint, the client and its gateway key.
struct Party {
  std::optional<std::string> endpoint;
  std::optional<std::string> ip_address;
  std::optional<int64_t> api_key_id;
  std::optional<std::string> api_key_name;
  std::optional<std::string> api_key_value;
  std::optional<std::string> user_agent;
};

// One event to store; each field, the party's included, fills the column of the same name.
struct RecordEventInput : Party {
  std::optional<int64_t> created_at;  // UTC milliseconds; the time of recording when absent
  std::string type;
  std::optional<std::string> level;  // "info" when absent
  std::optional<std::string> source;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> mode;
  std::optional<util::Json> details;  // stored as compact JSON text
};

// One stored event as read back.
struct GatewayEvent {
  int64_t id = 0;
  int64_t created_at = 0;
  std::string type;
  std::string level;
  std::optional<std::string> source;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> endpoint;
  std::optional<std::string> ip_address;
  std::optional<int64_t> api_key_id;
  std::optional<std::string> api_key_name;
  std::optional<std::string> api_key_value;
  std::optional<std::string> user_agent;
  std::optional<std::string> mode;
  std::optional<util::Json> details;  // JSON text parsed; other text as a JSON string
};

// One page, highest id first; next_cursor asks for the following page.
struct EventsPage {
  std::vector<GatewayEvent> events;
  std::optional<int64_t> next_cursor;
};

util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path);

// Appends one event and returns its id. Callers treat recording as best effort.
util::Result<int64_t> record_event(const std::filesystem::path& db_path, const RecordEventInput& input);
// The same on a connection whose write turn (or transaction) the caller holds.
util::Result<int64_t> record_event_on(storage::Connection& connection, const RecordEventInput& input);

// Lists events with id below `cursor` (when above 0), of the given level and type (each when
// not blank; compared untrimmed), newest first; `limit` is clamped to 1..200.
util::Result<EventsPage> list_events(const std::filesystem::path& db_path, int64_t limit,
                                     std::optional<int64_t> cursor,
                                     std::optional<std::string_view> level,
                                     std::optional<std::string_view> type);


// JSON forms with the keys in field order for an ordered JSON type (ascending for util::Json).
template <typename J>
void to_json(J& out, const GatewayEvent& event) {
  using storage::json_or_null;
  out = J::object();
  out["id"] = event.id;
  out["createdAt"] = event.created_at;
  out["type"] = event.type;
  out["level"] = event.level;
  out["source"] = json_or_null<J>(event.source);
  out["title"] = json_or_null<J>(event.title);
  out["message"] = json_or_null<J>(event.message);
  out["endpoint"] = json_or_null<J>(event.endpoint);
  out["ipAddress"] = json_or_null<J>(event.ip_address);
  out["apiKeyId"] = json_or_null<J>(event.api_key_id);
  out["apiKeyName"] = json_or_null<J>(event.api_key_name);
  out["apiKeyValue"] = json_or_null<J>(event.api_key_value);
  out["userAgent"] = json_or_null<J>(event.user_agent);
  out["mode"] = json_or_null<J>(event.mode);
  out["details"] = event.details ? J(*event.details) : J(nullptr);
}

template <typename J>
void to_json(J& out, const EventsPage& page) {
  out = J::object();
  J list = J::array();
  for (const auto& event : page.events) list.push_back(J(event));
  out["events"] = std::move(list);
  out["nextCursor"] = storage::json_or_null<J>(page.next_cursor);
}

}  // namespace events
