// Profiler store: while the capture is on, every finished request of a client session is
// appended as one turn of a captured conversation, and the admin API lists, reads, deletes
// and clears those conversations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/connection.h"
#include "core/storage/sqlite.h"
#include "core/util/json.h"
#include "core/storage/json_fields.h"
#include "core/util/result.h"

namespace profiler {

using storage::Bytes;

// One recorded turn, handed over by the model-request road.
struct ProfilerTurnInput {
  std::string profiler_session_id;
  int64_t log_id = 0;
  std::string session_id;
  int64_t timestamp = 0;  // request start, UTC milliseconds
  std::string model;
  std::optional<std::string> client_kind;
  std::optional<std::string> client_model;
  bool stream = false;
  std::optional<int64_t> latency_ms;
  std::optional<int64_t> ttft_ms;
  std::optional<double> tpot_ms;
  std::optional<int64_t> status_code;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<std::string> error;
  std::optional<Bytes> client_request;   // compressed as the request log stores bodies
  std::optional<Bytes> client_response;  // compressed as the request log stores bodies
};

struct ProfilerSession {
  std::string id;
  std::string session_id;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  int64_t turn_count = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  int64_t total_cache_read_tokens = 0;
  int64_t total_cache_creation_tokens = 0;
  std::optional<int64_t> total_latency_ms;
};

struct ProfilerRecord {
  int64_t id = 0;
  std::string profiler_session_id;
  int64_t log_id = 0;
  std::string session_id;
  int64_t turn_index = 0;
  int64_t timestamp = 0;
  std::string model;
  std::optional<std::string> client_kind;
  std::optional<std::string> client_model;
  bool stream = false;
  std::optional<int64_t> latency_ms;
  std::optional<int64_t> ttft_ms;
  std::optional<double> tpot_ms;
  std::optional<int64_t> status_code;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<std::string> error;
  std::optional<std::string> client_request;   // decompressed
  std::optional<std::string> client_response;  // decompressed
};

struct ProfilerSessionDetail {
  ProfilerSession session;
  std::vector<ProfilerRecord> records;  // ascending turn index
};

struct ProfilerSessionListResponse {
  int64_t total = 0;
  std::vector<ProfilerSession> items;  // newest start first
};

// Appends one turn inside a write transaction the caller holds (and rolls back on an error,
// so a failure leaves nothing of the turn): updates the session's aggregates, inserts the
// record and renumbers the session's turns by (timestamp, id). Returns the new record's id.
util::Result<int64_t> append_profiler_turn_on(storage::Connection& connection, const ProfilerTurnInput& turn);

// One page of sessions, newest start first; limit clamped to 1..200, a negative offset is 0.
util::Result<ProfilerSessionListResponse> list_profiler_sessions(const std::filesystem::path& db_path,
                                                                 int64_t limit, int64_t offset);

// The session with all its turns; nothing when no session has that id.
util::Result<std::optional<ProfilerSessionDetail>> get_profiler_session_detail(
    const std::filesystem::path& db_path, std::string_view id);

// True when a session was deleted.
util::Result<bool> delete_profiler_session(const std::filesystem::path& db_path, std::string_view id);

// Number of sessions deleted (their turns go with them and are not counted).
util::Result<uint64_t> clear_all_profiler_sessions(const std::filesystem::path& db_path);

// The request log's reading rule, except that a Brotli stream that does not decode to UTF-8
// falls back to the stored bytes read as UTF-8.
std::optional<std::string> decompress_payload_bytes(const std::optional<Bytes>& bytes);

// ---- JSON forms, keys in declaration order (for an ordered JSON type) ----

namespace detail {
using storage::json_or_null;

template <typename J>
void write_session_members(J& out, const ProfilerSession& session) {
  out["id"] = session.id;
  out["sessionId"] = session.session_id;
  out["startedAt"] = session.started_at;
  out["endedAt"] = json_or_null<J>(session.ended_at);
  out["turnCount"] = session.turn_count;
  out["totalInputTokens"] = session.total_input_tokens;
  out["totalOutputTokens"] = session.total_output_tokens;
  out["totalCacheReadTokens"] = session.total_cache_read_tokens;
  out["totalCacheCreationTokens"] = session.total_cache_creation_tokens;
  out["totalLatencyMs"] = json_or_null<J>(session.total_latency_ms);
}
}  // namespace detail

template <typename J>
void to_json(J& out, const ProfilerSession& session) {
  out = J::object();
  detail::write_session_members(out, session);
}

template <typename J>
void to_json(J& out, const ProfilerRecord& record) {
  using storage::json_or_null;
  out = J::object();
  out["id"] = record.id;
  out["profilerSessionId"] = record.profiler_session_id;
  out["logId"] = record.log_id;
  out["sessionId"] = record.session_id;
  out["turnIndex"] = record.turn_index;
  out["timestamp"] = record.timestamp;
  out["model"] = record.model;
  out["clientKind"] = json_or_null<J>(record.client_kind);
  out["clientModel"] = json_or_null<J>(record.client_model);
  out["stream"] = record.stream;
  out["latencyMs"] = json_or_null<J>(record.latency_ms);
  out["ttftMs"] = json_or_null<J>(record.ttft_ms);
  out["tpotMs"] = json_or_null<J>(record.tpot_ms);
  out["statusCode"] = json_or_null<J>(record.status_code);
  out["inputTokens"] = json_or_null<J>(record.input_tokens);
  out["outputTokens"] = json_or_null<J>(record.output_tokens);
  out["cacheReadTokens"] = json_or_null<J>(record.cache_read_tokens);
  out["cacheCreationTokens"] = json_or_null<J>(record.cache_creation_tokens);
  out["error"] = json_or_null<J>(record.error);
  out["clientRequest"] = json_or_null<J>(record.client_request);
  out["clientResponse"] = json_or_null<J>(record.client_response);
}

template <typename J>
void to_json(J& out, const ProfilerSessionDetail& detail_value) {
  out = J::object();
  detail::write_session_members(out, detail_value.session);
  J records = J::array();
  for (const auto& record : detail_value.records) records.push_back(J(record));
  out["records"] = std::move(records);
}

template <typename J>
void to_json(J& out, const ProfilerSessionListResponse& list) {
  out = J::object();
  out["total"] = list.total;
  J items = J::array();
  for (const auto& session : list.items) items.push_back(J(session));
  out["items"] = std::move(items);
}

}  // namespace profiler
