// Request log reads. Filters are bound as text (integer affinity makes the comparisons with
// timestamp and api_key_id numeric); rows are read by position and a value of an unexpected
// storage class fails the whole call.
#include "core/observability/log_query.h"

#include <algorithm>

#include "core/observability/db.h"
#include "core/storage/sqlite.h"

namespace observability {

namespace {

// Upper bounds for the limits a caller may ask for: query_logs clamps to 1..200 rows and
// for_each_export_log to 1..5000.
constexpr int64_t kMaxPage = 200;
constexpr int64_t kMaxExport = 5000;

// read_record takes these by position. A column added or moved here has to change in the same way
// in kExportSelect and read_record, and a new one also raises kRecordColumnCount.
constexpr const char* kRecordColumns =
    "id, timestamp, session_id, endpoint, provider, model, client_model, stream, latency_ms, "
    "status_code, input_tokens, output_tokens, cached_tokens, cache_read_tokens, "
    "cache_creation_tokens, ttft_ms, tpot_ms, error, error_source, api_key_id, api_key_name, "
    "api_key_value";

// The first 22 columns repeat kRecordColumns in the same order, so read_record serves both
// queries. The LEFT JOIN keeps log rows that have no payload row; their six body columns are then
// NULL.
constexpr const char* kExportSelect =
    "SELECT l.id, l.timestamp, l.session_id, l.endpoint, l.provider, l.model, l.client_model, "
    "l.stream, l.latency_ms, l.status_code, l.input_tokens, l.output_tokens, l.cached_tokens, "
    "l.cache_read_tokens, l.cache_creation_tokens, l.ttft_ms, l.tpot_ms, l.error, "
    "l.error_source, l.api_key_id, l.api_key_name, l.api_key_value, p.prompt, p.response, "
    "p.client_request, p.upstream_request, p.upstream_response, p.client_response "
    "FROM request_logs l LEFT JOIN request_payloads p ON p.request_id = l.id";

// Also the index of the first body column in kExportSelect, since positions count from 0.
constexpr int kRecordColumnCount = 22;

// Columns 0..21 of the current row, in LogRecord order.
LogRecord read_record(storage::RowReader& row) {
  // Nothing is checked here. A value of the wrong storage class is remembered by the row reader,
  // and the caller has to look at its status before using the record.
  LogRecord r;
  r.id = row.i64(0);
  r.timestamp = row.i64(1);
  r.session_id = row.opt_text(2);
  r.endpoint = row.text(3);
  r.provider = row.text(4);
  r.model = row.text(5);
  r.client_model = row.opt_text(6);
  r.stream = row.flag(7);
  r.latency_ms = row.opt_i64(8);
  r.status_code = row.opt_i64(9);
  r.input_tokens = row.opt_i64(10);
  r.output_tokens = row.opt_i64(11);
  r.cached_tokens = row.opt_i64(12);
  r.cache_read_tokens = row.opt_i64(13);
  r.cache_creation_tokens = row.opt_i64(14);
  r.ttft_ms = row.opt_i64(15);
  r.tpot_ms = row.opt_f64(16);
  r.error = row.opt_text(17);
  r.error_source = row.opt_text(18);
  r.api_key_id = row.opt_i64(19);
  r.api_key_name = row.opt_text(20);
  r.api_key_value = row.opt_text(21);
  return r;
}

// The six body columns starting at `first` (prompt, response, client_request,
// upstream_request, upstream_response, client_response) as a payload. Stored text is taken as
// its bytes, so rows written by hand or by older tools still read.
std::optional<LogPayload> read_payload(storage::RowReader& row, int first) {
  auto prompt = row.opt_bytes(first);
  auto response = row.opt_bytes(first + 1);
  auto client_request = row.opt_bytes(first + 2);
  auto upstream_request = row.opt_bytes(first + 3);
  auto upstream_response = row.opt_bytes(first + 4);
  auto client_response = row.opt_bytes(first + 5);
  // An empty result alone does not tell a failed read from a missing payload, so callers check the
  // reader's status afterwards.
  if (!row.ok()) return std::nullopt;
  return build_log_payload(prompt, response, client_request, upstream_request, upstream_response,
                           client_response);
}

void bind_texts(storage::Statement& statement, const std::vector<std::string>& params) {
  // SQLite numbers plain "?" placeholders from 1, left to right, so the values must be in the
  // order in which their conditions stand in the clause.
  int index = 1;
  for (const auto& param : params) statement.bind(index++, param);
}

// Rows matching the filters.
util::Result<int64_t> count_matching(storage::Connection& connection, const LogFilters& filters) {
  // An empty clause leaves only a trailing space, and the whole table is counted.
  auto count = connection.prepare("SELECT COUNT(*) FROM request_logs " + filters.clause);
  if (!count) return std::move(count).error();
  bind_texts(*count, filters.params);
  int64_t total = 0;
  auto read = storage::read_single_row(*count, [&](storage::RowReader& row) { total = row.i64(0); });
  if (!read) return std::move(read).error();
  return total;
}

}  // namespace

LogFilters build_log_filters(const LogQuery& query) {
  // Conditions and parameters grow in step, and caller values go only into the parameters, never
  // into the SQL text. Provider "a" with from = 1000 gives "WHERE provider = ? AND timestamp >= ?"
  // and the values "a" and "1000".
  std::vector<std::string> conditions;
  LogFilters filters;
  if (query.provider) {
    conditions.emplace_back("provider = ?");
    filters.params.push_back(*query.provider);
  }
  if (query.endpoint) {
    conditions.emplace_back("endpoint = ?");
    filters.params.push_back(*query.endpoint);
  }
  if (query.model) {
    conditions.emplace_back("model = ?");
    filters.params.push_back(*query.model);
  }
  // A row with an error text counts as an error even with status 200. A row with neither status
  // code nor error matches neither choice, and any other value of `status` adds no condition.
  if (query.status == "error") {
    conditions.emplace_back("(error IS NOT NULL OR status_code >= 400)");
  } else if (query.status == "success") {
    conditions.emplace_back("status_code IS NOT NULL");
    conditions.emplace_back("status_code < 400");
    conditions.emplace_back("error IS NULL");
  }
  // Both time bounds are inclusive: from = 1000 and to = 2000 keep rows stamped exactly 1000 or
  // 2000.
  if (query.from) {
    conditions.emplace_back("timestamp >= ?");
    filters.params.push_back(std::to_string(*query.from));
  }
  if (query.to) {
    conditions.emplace_back("timestamp <= ?");
    filters.params.push_back(std::to_string(*query.to));
  }
  // An empty list means no filter, not "no rows". The ids 3 and 7 become "api_key_id IN (?, ?)"
  // with the values "3" and "7".
  if (query.api_key_ids && !query.api_key_ids->empty()) {
    std::string in = "api_key_id IN (";
    for (size_t i = 0; i < query.api_key_ids->size(); ++i) {
      if (i > 0) in += ", ";
      in += "?";
      filters.params.push_back(std::to_string((*query.api_key_ids)[i]));
    }
    in += ")";
    conditions.push_back(std::move(in));
  }
  // Without conditions the clause stays empty, with no WHERE at all; callers test for that before
  // appending it.
  for (size_t i = 0; i < conditions.size(); ++i) {
    filters.clause += i == 0 ? "WHERE " : " AND ";
    filters.clause += conditions[i];
  }
  return filters;
}

util::Result<LogListResult> query_logs(const std::filesystem::path& db_path, const LogQuery& query) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  const LogFilters filters = build_log_filters(query);

  LogListResult result;
  // The total ignores limit and offset, so it can be larger than the number of items returned.
  auto total = count_matching(**db, filters);
  if (!total) return std::move(total).error();
  result.total = *total;

  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM request_logs";
  if (!filters.clause.empty()) sql += " " + filters.clause;
  sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  auto page = (*db)->prepare(sql);
  if (!page) return std::move(page).error();
  bind_texts(*page, filters.params);
  // The limit and offset placeholders follow those of the filters: with three filter values they
  // are parameters 4 and 5.
  const int next = static_cast<int>(filters.params.size()) + 1;
  // A limit of 0 becomes 1 and 500 becomes 200. SQLite reads a negative LIMIT as no limit, so the
  // lower bound also keeps -1 from returning the whole table.
  page->bind(next, std::clamp<int64_t>(query.limit, 1, kMaxPage))
      .bind(next + 1, std::max<int64_t>(query.offset, 0));
  auto read = storage::for_each_row(
      *page, [&](storage::RowReader& row) { result.items.push_back(read_record(row)); });
  if (!read) return std::move(read).error();
  return result;
}

util::Result<void> for_each_export_log(const std::filesystem::path& db_path, const LogQuery& query,
                                       const ExportSink& sink, const ExportCountSink& on_count) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  const LogFilters filters = build_log_filters(query);
  const int64_t limit = std::clamp<int64_t>(query.limit, 1, kMaxExport);

  // A read transaction holds one snapshot for the count and the rows (readers never block the
  // writers under WAL); the guard ends it on every return.
  std::optional<storage::Transaction> snapshot;
  // The transaction is needed only when a count is announced, because count and rows are then two
  // statements. A single SELECT already reads from one snapshot.
  if (on_count) {
    auto begun = storage::Transaction::begin(**db);
    if (!begun) return std::move(begun).error();
    snapshot.emplace(std::move(*begun));
    auto matching = count_matching(**db, filters);
    if (!matching) return std::move(matching).error();
    // The announced number is what the export can deliver: 12,000 matches with a limit of 5000
    // give 5000. It is reported before the first row, and a failure of on_count ends the export
    // there.
    if (auto taken = on_count(static_cast<uint64_t>(std::clamp<int64_t>(*matching, 0, limit))); !taken) {
      return taken;
    }
  }

  std::string sql = kExportSelect;
  // The clause names its columns without "l.", which works while request_payloads has no column of
  // the same name; otherwise SQLite would reject the name as ambiguous.
  if (!filters.clause.empty()) sql += " " + filters.clause;
  sql += " ORDER BY l.timestamp DESC LIMIT ?";
  auto statement = (*db)->prepare(sql);
  if (!statement) return std::move(statement).error();
  bind_texts(*statement, filters.params);
  statement->bind(static_cast<int>(filters.params.size()) + 1, limit);
  // Rows go to the sink one at a time and are not collected, so memory use does not grow with the
  // length of the export. The sink's own error is returned through the same result as a read
  // error.
  auto exported = storage::for_each_row(*statement, [&](storage::RowReader& row) -> util::Result<void> {
    ExportLogRecord item;
    item.record = read_record(row);
    item.payload = read_payload(row, kRecordColumnCount);
    if (!row.ok()) return util::ok();  // for_each_row reports the column error
    return sink(std::move(item));
  });
  if (!exported) return exported;
  *statement = storage::Statement();  // finished before the snapshot ends
  // Nothing was written; the commit just ends the read transaction, and its result becomes that of
  // the export.
  if (snapshot) return snapshot->commit();
  return util::ok();
}

util::Result<std::optional<LogDetail>> get_log_detail(const std::filesystem::path& db_path, int64_t id) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto statement = (*db)->prepare_cached(std::string("SELECT ") + kRecordColumns +
                                         " FROM request_logs WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, id);
  auto found = statement->step();
  if (!found) return std::move(found).error();
  // An unknown id is a success with an empty value, which callers can tell apart from a database
  // error.
  if (!*found) return std::optional<LogDetail>();
  LogDetail detail;
  {
    storage::RowReader row(*statement);
    detail.record = read_record(row);
    if (auto status = row.status(); !status) return std::move(status).error();
  }

  auto payload = (*db)->prepare_cached(
      "SELECT prompt, response, client_request, upstream_request, upstream_response, "
      "client_response FROM request_payloads WHERE request_id = ?1");
  if (!payload) return std::move(payload).error();
  payload->bind(1, id);
  auto has_payload = payload->step();
  if (!has_payload) return std::move(has_payload).error();
  // A log without a payload row is still returned, with `payload` left empty.
  if (*has_payload) {
    storage::RowReader row(*payload);
    // This SELECT holds nothing but the six body columns, so they start at 0, not at
    // kRecordColumnCount.
    detail.payload = read_payload(row, 0);
    if (auto status = row.status(); !status) return std::move(status).error();
  }
  return std::optional<LogDetail>(std::move(detail));
}

util::Result<ClearedLogs> clear_all_logs(const std::filesystem::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Held until return, so both deletes and the checkpoint run under the same write lock.
  auto writing = db->lock_writes();
  ClearedLogs cleared;
  if (auto ran = (*db)->execute_batch("DELETE FROM request_logs"); !ran) return std::move(ran).error();
  // changes() speaks of the latest statement, so this count has to be read before the next DELETE
  // replaces it.
  cleared.request_logs = (*db)->changes();
  if (auto ran = (*db)->execute_batch("DELETE FROM daily_metrics"); !ran) return std::move(ran).error();
  cleared.daily_metrics = (*db)->changes();
  (*db)->checkpoint_and_truncate_wal();
  return cleared;
}

util::Result<int64_t> cleanup_logs_before(const std::filesystem::path& db_path, int64_t cutoff_ms) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // The comparison is strict: a row stamped exactly cutoff_ms is kept.
  auto statement = (*db)->prepare_cached("DELETE FROM request_logs WHERE timestamp < ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, cutoff_ms);
  // Taken only once the statement is prepared and bound, so other writers wait for the delete and
  // the checkpoint but not for the setup.
  auto writing = db->lock_writes();
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  const int64_t deleted = (*db)->changes();
  // Resetting finishes the statement before the checkpoint; one still active would keep its
  // transaction open and stop the WAL from being truncated.
  statement->reset();
  (*db)->checkpoint_and_truncate_wal();
  return deleted;
}

}  // namespace observability
