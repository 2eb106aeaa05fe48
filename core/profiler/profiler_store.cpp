// Profiler tables and operations. An append holds SQLite's write lock for its whole
// transaction, so the count, the session upsert, the insert and the renumbering of one turn
// never interleave with another append.
#include "core/profiler/profiler_store.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/observability/payload.h"
#include "core/storage/sql_text.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace profiler {

namespace {

// Stores profiled turns grouped into sessions, and lists, reads and deletes them. An append counts
// the session's records, creates or updates the session row with its running totals, inserts the
// record and then renumbers the session's turns by time. It works on the caller's connection and
// opens no transaction itself, so the caller must wrap the steps in one; the remaining operations
// acquire their own connection. Reads map columns by position, so each SELECT list and its row
// function must change together. Bodies are stored as bytes and turned back into text when a
// session's detail is read.
constexpr int64_t kMaxPage = 200;

// Shared by the list and detail queries. The order must match the indexes in row_to_session.
constexpr const char* kSessionColumns =
    "SELECT id, session_id, started_at, ended_at, turn_count, total_input_tokens, "
    "total_output_tokens, total_cache_read_tokens, total_cache_creation_tokens, "
    "total_latency_ms FROM profiler_sessions";

// Builds the statement text once, on first use, and hands out a reference to the same string
// afterwards. A new session starts with a turn count of 1; on a conflict the stored row is widened
// and the new turn's values are added. The stored session_id is not touched by a conflict.
const std::string& session_upsert_sql() {
  static const std::string sql = [] {
    // Produces one assignment for the UPDATE part: the stored value is addressed through the table
    // name and the incoming one through `excluded`, SQLite's name for the row that could not be
    // inserted.
    auto total = [](std::string_view column) {
      return fmt::format("{} = {}", column,
                         storage::saturating_sum_sql(fmt::format("profiler_sessions.{}", column),
                                                     fmt::format("excluded.{}", column)));
    };
    // Turns may arrive out of order, so start and end can each move outwards but never inwards. A
    // session spanning 1000 to 1500 that receives a turn from 900 to 1000 becomes 900 to 1500. The
    // CASE is needed because SQLite's two-argument MAX returns NULL when either argument is NULL,
    // which would erase a known end. For the latency total, a missing value on either side counts
    // as 0.
    return fmt::format(
        "INSERT INTO profiler_sessions (id, session_id, started_at, ended_at, turn_count, "
        "total_input_tokens, total_output_tokens, total_cache_read_tokens, "
        "total_cache_creation_tokens, total_latency_ms) "
        "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(id) DO UPDATE SET "
        "started_at = MIN(profiler_sessions.started_at, excluded.started_at), "
        "ended_at = CASE WHEN profiler_sessions.ended_at IS NULL THEN excluded.ended_at "
        "WHEN excluded.ended_at IS NULL THEN profiler_sessions.ended_at "
        "ELSE MAX(profiler_sessions.ended_at, excluded.ended_at) END, "
        "turn_count = profiler_sessions.turn_count + 1, {}, {}, {}, {}, "
        "total_latency_ms = {}",
        total("total_input_tokens"), total("total_output_tokens"),
        total("total_cache_read_tokens"), total("total_cache_creation_tokens"),
        storage::saturating_sum_sql("COALESCE(profiler_sessions.total_latency_ms, 0)",
                                    "COALESCE(excluded.total_latency_ms, 0)"));
  }();
  return sql;
}

// The profiler's connection (foreign keys on, so a deleted session takes its turns along).
util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path) {
  return storage::acquire_connection(db_path);
}

// Turns stored so far for the profiler session.
util::Result<int64_t> next_turn_index(storage::Connection& connection,
                                      std::string_view profiler_session_id) {
  // The count serves as the new turn's index because renumbering leaves a session with indexes 0
  // to n-1: with three records stored, the next is 3. It has to run before the insert, or the new
  // record would count itself.
  auto statement =
      connection.prepare_cached("SELECT COUNT(*) FROM profiler_records WHERE profiler_session_id = ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, profiler_session_id);
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return int64_t{0};
  return statement->column_i64(0);
}

util::Result<void> upsert_profiler_session_on(storage::Connection& connection,
                                              std::string_view session_id,
                                              std::string_view profiler_session_id, int64_t time,
                                              int64_t input_tokens, int64_t output_tokens,
                                              int64_t cache_read_tokens,
                                              int64_t cache_creation_tokens,
                                              std::optional<int64_t> latency_ms) {
  std::optional<int64_t> ended;
  // Without a latency the end stays empty, and the upsert then keeps whatever end is stored. A
  // negative latency counts as 0 here, so the end never lies before the start: time 1000 with
  // latency -5 ends at 1000.
  if (latency_ms) ended = util::sat_add(time, std::max<int64_t>(*latency_ms, 0));
  auto statement = connection.prepare_cached(session_upsert_sql());
  if (!statement) return std::move(statement).error();
  // The bind positions follow the VALUES list of session_upsert_sql, where the profiler's own id
  // comes first and session_id second.
  statement->bind(1, profiler_session_id)
      .bind(2, session_id)
      .bind(3, time)
      .bind(4, ended)
      .bind(5, input_tokens)
      .bind(6, output_tokens)
      .bind(7, cache_read_tokens)
      .bind(8, cache_creation_tokens)
      .bind(9, latency_ms);
  return statement->run();
}

// Reads the ten session columns in their table order.
util::Result<ProfilerSession> row_to_session(const storage::Statement& statement) {
  storage::RowReader row(statement);
  ProfilerSession session;
  session.id = row.text(0);
  session.session_id = row.text(1);
  session.started_at = row.i64(2);
  session.ended_at = row.opt_i64(3);
  session.turn_count = row.i64(4);
  session.total_input_tokens = row.i64(5);
  session.total_output_tokens = row.i64(6);
  session.total_cache_read_tokens = row.i64(7);
  session.total_cache_creation_tokens = row.i64(8);
  session.total_latency_ms = row.opt_i64(9);
  // One check after all columns have been read covers them together, so a session with a failed
  // column is not returned.
  if (auto status = row.status(); !status) return std::move(status).error();
  return session;
}

}  // namespace

util::Result<int64_t> append_profiler_turn_on(storage::Connection& connection, const ProfilerTurnInput& turn) {
  // A provisional index: it is right when turns arrive in time order, and the renumbering at the
  // end corrects it otherwise.
  auto turn_index = next_turn_index(connection, turn.profiler_session_id);
  if (!turn_index) return std::move(turn_index).error();

  // The session row must exist before its record is inserted, since records belong to it through a
  // foreign key. Missing token counts add 0 to the session's totals.
  auto upserted = upsert_profiler_session_on(
      connection, turn.session_id, turn.profiler_session_id, turn.timestamp,
      turn.input_tokens.value_or(0), turn.output_tokens.value_or(0),
      turn.cache_read_tokens.value_or(0), turn.cache_creation_tokens.value_or(0), turn.latency_ms);
  if (!upserted) return std::move(upserted).error();

  auto insert = connection.prepare_cached(
      "INSERT INTO profiler_records (profiler_session_id, log_id, session_id, turn_index, "
      "timestamp, model, client_kind, client_model, stream, latency_ms, ttft_ms, tpot_ms, "
      "status_code, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "error, client_request, client_response) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)");
  if (!insert) return std::move(insert).error();
  // Token counts are passed as optionals here, unlike in the upsert, so a record can still tell an
  // unknown count from zero. The two bodies are bound as blobs, and decompress_payload_bytes reads
  // them back.
  insert->bind(1, turn.profiler_session_id)
      .bind(2, turn.log_id)
      .bind(3, turn.session_id)
      .bind(4, *turn_index)
      .bind(5, turn.timestamp)
      .bind(6, turn.model)
      .bind(7, turn.client_kind)
      .bind(8, turn.client_model)
      .bind_bool(9, turn.stream)
      .bind(10, turn.latency_ms)
      .bind(11, turn.ttft_ms)
      .bind(12, turn.tpot_ms)
      .bind(13, turn.status_code)
      .bind(14, turn.input_tokens)
      .bind(15, turn.output_tokens)
      .bind(16, turn.cache_read_tokens)
      .bind(17, turn.cache_creation_tokens)
      .bind(18, turn.error)
      .bind_blob(19, turn.client_request)
      .bind_blob(20, turn.client_response);
  if (auto ran = insert->run(); !ran) return std::move(ran).error();
  // Taken right after the insert, because a later insert on the same connection would replace the
  // value.
  const int64_t record_id = connection.last_insert_rowid();

  // Renumbers the whole session from 0 by timestamp, with the id deciding ties. With turns at 100
  // and 300 indexed 0 and 1, a late turn at 200 is inserted with index 2; here it becomes 1 and
  // the turn at 300 becomes 2. Every record of the session is updated on each append, so the cost
  // grows with its length.
  auto renumber = connection.prepare_cached(
      "WITH ranked AS (SELECT id, ROW_NUMBER() OVER (ORDER BY timestamp ASC, id ASC) - 1 AS "
      "next_turn_index FROM profiler_records WHERE profiler_session_id = ?1) "
      "UPDATE profiler_records SET turn_index = (SELECT next_turn_index FROM ranked WHERE "
      "ranked.id = profiler_records.id) WHERE profiler_session_id = ?1");
  if (!renumber) return std::move(renumber).error();
  if (auto ran = renumber->bind(1, turn.profiler_session_id).run(); !ran) {
    return std::move(ran).error();
  }
  return record_id;
}

namespace {

// Indexes follow the 21 columns selected in get_profiler_session_detail; adding or moving a column
// there means changing them here too.
util::Result<ProfilerRecord> row_to_record(const storage::Statement& statement) {
  storage::RowReader row(statement);
  ProfilerRecord record;
  record.id = row.i64(0);
  record.profiler_session_id = row.text(1);
  record.log_id = row.i64(2);
  record.session_id = row.text(3);
  record.turn_index = row.i64(4);
  record.timestamp = row.i64(5);
  record.model = row.text(6);
  record.client_kind = row.opt_text(7);
  record.client_model = row.opt_text(8);
  record.stream = row.flag(9);
  record.latency_ms = row.opt_i64(10);
  record.ttft_ms = row.opt_i64(11);
  record.tpot_ms = row.opt_f64(12);
  record.status_code = row.opt_i64(13);
  record.input_tokens = row.opt_i64(14);
  record.output_tokens = row.opt_i64(15);
  record.cache_read_tokens = row.opt_i64(16);
  record.cache_creation_tokens = row.opt_i64(17);
  record.error = row.opt_text(18);
  auto request = row.opt_bytes(19);
  auto response = row.opt_bytes(20);
  if (auto status = row.status(); !status) return std::move(status).error();
  // Decoding waits until the status check has passed, so bytes from a failed read are never
  // decoded. A body that cannot be turned into text leaves its field empty and does not fail the
  // record.
  record.client_request = decompress_payload_bytes(request);
  record.client_response = decompress_payload_bytes(response);
  return record;
}

}  // namespace

// Accepts both compressed and plain stored bodies without a marker telling them apart: it tries
// brotli first, then the raw bytes, and takes the first result that is valid UTF-8. The result is
// empty when nothing was stored or neither reading is text.
std::optional<std::string> decompress_payload_bytes(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  // An empty stored body stays distinct from an absent one: it gives an empty string, not an empty
  // optional.
  if (bytes->empty()) return std::string();
  const std::string_view stored(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto decoded = observability::brotli_decode(*bytes)) {
    // Bytes that happen to decode as brotli but do not give text fall through to the plain
    // reading.
    if (util::is_valid_utf8(*decoded)) return decoded;
  }
  if (util::is_valid_utf8(stored)) return std::string(stored);
  return std::nullopt;
}

util::Result<ProfilerSessionListResponse> list_profiler_sessions(const std::filesystem::path& db_path,
                                                                 int64_t limit, int64_t offset) {
  // Out-of-range paging values are corrected, not rejected: a limit of 0 becomes 1, 500 becomes
  // 200, and an offset of -5 becomes 0.
  limit = std::clamp<int64_t>(limit, 1, kMaxPage);
  offset = std::max<int64_t>(offset, 0);
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();

  ProfilerSessionListResponse response;
  // The total covers all sessions regardless of paging, so an offset past the end gives no items
  // but still the full total.
  auto count = (*db)->prepare("SELECT COUNT(*) FROM profiler_sessions");
  if (!count) return std::move(count).error();
  auto counted = storage::read_single_row(
      *count, [&](storage::RowReader& row) { response.total = row.i64(0); });
  if (!counted) return std::move(counted).error();

  auto page = (*db)->prepare(fmt::format("{} ORDER BY started_at DESC LIMIT ?1 OFFSET ?2", kSessionColumns));
  if (!page) return std::move(page).error();
  page->bind(1, limit).bind(2, offset);
  // The callback ignores the reader it is given, because row_to_session makes its own from the
  // statement, which stands on the current row. Returning a Result lets a failed conversion be
  // reported through `read`.
  auto read = storage::for_each_row(*page, [&](storage::RowReader&) -> util::Result<void> {
    auto session = row_to_session(*page);
    if (!session) return std::move(session).error();
    response.items.push_back(std::move(*session));
    return util::ok();
  });
  if (!read) return std::move(read).error();
  return response;
}

// Two levels of result: an error means the database failed, while a success holding an empty
// optional means no session has this id.
util::Result<std::optional<ProfilerSessionDetail>> get_profiler_session_detail(
    const std::filesystem::path& db_path, std::string_view id) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto session_statement = (*db)->prepare(fmt::format("{} WHERE id = ?1", kSessionColumns));
  if (!session_statement) return std::move(session_statement).error();
  session_statement->bind(1, id);
  auto found = session_statement->step();
  if (!found) return std::move(found).error();
  if (!*found) return std::optional<ProfilerSessionDetail>();
  // Copies the row out while the statement still stands on it.
  auto session = row_to_session(*session_statement);
  if (!session) return std::move(session).error();

  ProfilerSessionDetail detail;
  detail.session = std::move(*session);
  // The column order is the one row_to_record expects. Sorting by turn_index gives time order,
  // since each append renumbers the session.
  auto records = (*db)->prepare(
      "SELECT id, profiler_session_id, log_id, session_id, turn_index, timestamp, model, "
      "client_kind, client_model, stream, latency_ms, ttft_ms, tpot_ms, status_code, "
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, error, "
      "client_request, client_response FROM profiler_records "
      "WHERE profiler_session_id = ?1 ORDER BY turn_index ASC");
  if (!records) return std::move(records).error();
  records->bind(1, id);
  auto read = storage::for_each_row(*records, [&](storage::RowReader&) -> util::Result<void> {
    auto record = row_to_record(*records);
    if (!record) return std::move(record).error();
    detail.records.push_back(std::move(*record));
    return util::ok();
  });
  if (!read) return std::move(read).error();
  return std::optional<ProfilerSessionDetail>(std::move(detail));
}

// Returns false when no session had the id, which is not an error. The session's records go with
// it through the foreign key.
util::Result<bool> delete_profiler_session(const std::filesystem::path& db_path, std::string_view id) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto statement = (*db)->prepare("DELETE FROM profiler_sessions WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  // The guard lives until the function returns, so the change count below is read while writes are
  // still locked.
  auto writing = db->lock_writes();
  if (auto ran = statement->bind(1, id).run(); !ran) return std::move(ran).error();
  // SQLite leaves rows removed by foreign key actions out of this count, so it reflects the
  // session row alone.
  return (*db)->changes() > 0;
}

util::Result<uint64_t> clear_all_profiler_sessions(const std::filesystem::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Held across both the delete and the reading of its count.
  auto writing = db->lock_writes();
  if (auto ran = (*db)->execute_batch("DELETE FROM profiler_sessions"); !ran) {
    return std::move(ran).error();
  }
  // The result is the number of sessions removed, without their records. The floor of 0 keeps a
  // negative count from turning into a huge unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>((*db)->changes(), 0));
}

}  // namespace profiler
