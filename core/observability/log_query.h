// The read and delete side of the request log: a filtered page with its total, the export of
// up to 5000 rows with their bodies (row by row, so bodies never pile up in memory), one row
// with its bodies, and the two clean-ups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/observability/payload.h"
#include "core/storage/json_fields.h"
#include "core/util/result.h"

namespace observability {

// Filter and page of a listing or an export; an absent filter adds no condition.
struct LogQuery {
  std::optional<int64_t> from;  // inclusive, UTC milliseconds
  std::optional<int64_t> to;    // inclusive, UTC milliseconds
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> endpoint;
  std::optional<std::string> status;  // "error" or "success"; anything else filters nothing
  std::optional<std::vector<int64_t>> api_key_ids;  // empty filters nothing
  int64_t limit = 50;
  int64_t offset = 0;  // listing only
};

// One request_logs row as read back (every column but source_ip), in column order.
struct LogRecord {
  int64_t id = 0;
  int64_t timestamp = 0;
  std::optional<std::string> session_id;
  std::string endpoint;
  std::string provider;
  std::string model;
  std::optional<std::string> client_model;
  bool stream = false;  // a NULL left by rows older than the column reads as false
  std::optional<int64_t> latency_ms;
  std::optional<int64_t> status_code;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cached_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> ttft_ms;
  std::optional<double> tpot_ms;
  std::optional<std::string> error;
  std::optional<std::string> error_source;
  std::optional<int64_t> api_key_id;
  std::optional<std::string> api_key_name;
  std::optional<std::string> api_key_value;  // as stored (encrypted)
};

// A row with its bodies; the detail and the export share this shape.
struct LogDetail {
  LogRecord record;
  std::optional<LogPayload> payload;
};
using ExportLogRecord = LogDetail;

struct LogListResult {
  int64_t total = 0;  // rows matching the filters, whatever the page
  std::vector<LogRecord> items;  // newest first
};

// The WHERE clause ("" or "WHERE ...") and its parameters, every one bound as text.
struct LogFilters {
  std::string clause;
  std::vector<std::string> params;
};

LogFilters build_log_filters(const LogQuery& query);

// One page, newest first; limit clamped to 1..200, a negative offset is 0.
util::Result<LogListResult> query_logs(const std::filesystem::path& db_path, const LogQuery& query);

// Hands each exported row to `sink` as soon as it is read, newest first, at most `limit`
// clamped to 1..5000 rows; the offset is not used. A sink error stops the export and is
// returned. Only the row in hand is held in memory.
// When `on_count` is given, it first receives the number of rows the sink will get: the count
// and the rows are read in one snapshot, so an archive can write its record count before its
// records and have it match, whatever is logged meanwhile.
using ExportSink = std::function<util::Result<void>(ExportLogRecord&&)>;
using ExportCountSink = std::function<util::Result<void>(uint64_t count)>;
util::Result<void> for_each_export_log(const std::filesystem::path& db_path, const LogQuery& query,
                                       const ExportSink& sink, const ExportCountSink& on_count = {});

// The row with its bodies; nothing when no row has that id.
util::Result<std::optional<LogDetail>> get_log_detail(const std::filesystem::path& db_path, int64_t id);

struct ClearedLogs {
  int64_t request_logs = 0;
  int64_t daily_metrics = 0;
};

// Deletes every request log (their bodies go with them) and every daily total.
util::Result<ClearedLogs> clear_all_logs(const std::filesystem::path& db_path);

// Deletes the logs stamped before `cutoff_ms` and returns how many went.
util::Result<int64_t> cleanup_logs_before(const std::filesystem::path& db_path, int64_t cutoff_ms);

// ---- JSON forms: keys are the column names in column order, nulls written ----

namespace detail {
using storage::json_or_null;

template <typename J>
void write_record_members(J& out, const LogRecord& r) {
  out["id"] = r.id;
  out["timestamp"] = r.timestamp;
  out["session_id"] = json_or_null<J>(r.session_id);
  out["endpoint"] = r.endpoint;
  out["provider"] = r.provider;
  out["model"] = r.model;
  out["client_model"] = json_or_null<J>(r.client_model);
  out["stream"] = r.stream;
  out["latency_ms"] = json_or_null<J>(r.latency_ms);
  out["status_code"] = json_or_null<J>(r.status_code);
  out["input_tokens"] = json_or_null<J>(r.input_tokens);
  out["output_tokens"] = json_or_null<J>(r.output_tokens);
  out["cached_tokens"] = json_or_null<J>(r.cached_tokens);
  out["cache_read_tokens"] = json_or_null<J>(r.cache_read_tokens);
  out["cache_creation_tokens"] = json_or_null<J>(r.cache_creation_tokens);
  out["ttft_ms"] = json_or_null<J>(r.ttft_ms);
  out["tpot_ms"] = json_or_null<J>(r.tpot_ms);
  out["error"] = json_or_null<J>(r.error);
  out["error_source"] = json_or_null<J>(r.error_source);
  out["api_key_id"] = json_or_null<J>(r.api_key_id);
  out["api_key_name"] = json_or_null<J>(r.api_key_name);
  out["api_key_value"] = json_or_null<J>(r.api_key_value);
}
}  // namespace detail

template <typename J>
void to_json(J& out, const LogPayload& payload) {
  out = J::object();
  out["client_request"] = storage::json_or_null<J>(payload.client_request);
  out["upstream_request"] = storage::json_or_null<J>(payload.upstream_request);
  out["upstream_response"] = storage::json_or_null<J>(payload.upstream_response);
  out["client_response"] = storage::json_or_null<J>(payload.client_response);
}

template <typename J>
void to_json(J& out, const LogRecord& record) {
  out = J::object();
  detail::write_record_members(out, record);
}

// The record's keys flattened at the top level, then "payload".
template <typename J>
void to_json(J& out, const LogDetail& detail_value) {
  out = J::object();
  detail::write_record_members(out, detail_value.record);
  out["payload"] = storage::json_or_null<J>(detail_value.payload);
}

template <typename J>
void to_json(J& out, const LogListResult& list) {
  out = J::object();
  out["total"] = list.total;
  J items = J::array();
  for (const auto& record : list.items) items.push_back(J(record));
  out["items"] = std::move(items);
}

}  // namespace observability
