// Schema creation and migration. Every step commits by itself except the daily-metrics
// rebuild, which runs as one transaction; a file already up to date is left unchanged.
#include "core/storage/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/storage/connection.h"
#include "core/util/file.h"
#include "core/util/time.h"

namespace storage {

namespace {

// Brings a database file to the current schema in steps that can be repeated on each start.
// initialize_database first settles the file's permissions, then opens a connection and hands it
// to run_steps, which creates missing tables, appends missing columns, reshapes daily_metrics and
// makes sure a wildcard API key exists. Each migration decides by what table_columns reports about
// the live table, as no version number is kept. The order matters: later indexes and updates name
// columns that earlier steps add. The first error ends the run, and the next start picks up from
// whatever was already committed.
constexpr const char* kBaseSchema = R"SQL(
CREATE TABLE IF NOT EXISTS request_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    session_id TEXT,
    source_ip TEXT,
    endpoint TEXT NOT NULL DEFAULT 'anthropic',
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    client_model TEXT,
    stream INTEGER,
    latency_ms INTEGER,
    status_code INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER,
    cached_tokens INTEGER,
    ttft_ms INTEGER,
    tpot_ms REAL,
    error TEXT,
    error_source TEXT,
    api_key_id INTEGER,
    api_key_name TEXT,
    api_key_value TEXT
);
CREATE TABLE IF NOT EXISTS request_payloads (
    request_id INTEGER PRIMARY KEY,
    prompt BLOB,
    response BLOB,
    client_request BLOB,
    upstream_request BLOB,
    upstream_response BLOB,
    client_response BLOB,
    FOREIGN KEY(request_id) REFERENCES request_logs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS daily_metrics (
    date TEXT NOT NULL,
    endpoint TEXT NOT NULL DEFAULT 'anthropic',
    request_count INTEGER DEFAULT 0,
    total_input_tokens INTEGER DEFAULT 0,
    total_output_tokens INTEGER DEFAULT 0,
    total_cached_tokens INTEGER DEFAULT 0,
    total_cache_read_tokens INTEGER DEFAULT 0,
    total_cache_creation_tokens INTEGER DEFAULT 0,
    total_latency_ms INTEGER DEFAULT 0,
    PRIMARY KEY (date, endpoint)
);
CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    key_hash TEXT NOT NULL UNIQUE,
    key_ciphertext TEXT,
    key_prefix TEXT,
    key_suffix TEXT,
    is_wildcard INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER,
    last_used_at INTEGER,
    request_count INTEGER DEFAULT 0,
    total_input_tokens INTEGER DEFAULT 0,
    total_output_tokens INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS api_key_audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER,
    api_key_name TEXT,
    operation TEXT NOT NULL,
    operator TEXT,
    details TEXT,
    ip_address TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY(api_key_id) REFERENCES api_keys(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS gateway_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    type TEXT NOT NULL,
    level TEXT NOT NULL DEFAULT 'info',
    source TEXT,
    title TEXT,
    message TEXT,
    endpoint TEXT,
    ip_address TEXT,
    api_key_id INTEGER,
    api_key_name TEXT,
    api_key_value TEXT,
    user_agent TEXT,
    mode TEXT,
    details TEXT
);
CREATE INDEX IF NOT EXISTS idx_gateway_events_created_at ON gateway_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_gateway_events_type ON gateway_events(type);
CREATE INDEX IF NOT EXISTS idx_gateway_events_level ON gateway_events(level);
)SQL";

// The profiler's sessions and their turns; deleting a session takes its turns along.
constexpr const char* kProfilerTables = R"SQL(
CREATE TABLE IF NOT EXISTS profiler_sessions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    turn_count INTEGER NOT NULL DEFAULT 0,
    total_input_tokens INTEGER NOT NULL DEFAULT 0,
    total_output_tokens INTEGER NOT NULL DEFAULT 0,
    total_cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    total_cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_latency_ms INTEGER
);
CREATE TABLE IF NOT EXISTS profiler_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profiler_session_id TEXT NOT NULL,
    log_id INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    turn_index INTEGER NOT NULL DEFAULT 0,
    timestamp INTEGER NOT NULL,
    model TEXT NOT NULL,
    client_kind TEXT,
    client_model TEXT,
    stream INTEGER NOT NULL DEFAULT 0,
    latency_ms INTEGER,
    ttft_ms INTEGER,
    tpot_ms REAL,
    status_code INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER,
    cache_read_tokens INTEGER,
    cache_creation_tokens INTEGER,
    error TEXT,
    client_request BLOB,
    client_response BLOB,
    FOREIGN KEY(profiler_session_id) REFERENCES profiler_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_profiler_records_session ON profiler_records(profiler_session_id, turn_index);
CREATE INDEX IF NOT EXISTS idx_profiler_sessions_started_at ON profiler_sessions(started_at DESC);
)SQL";

// The three strings are pasted into an ALTER TABLE statement, so they must be fixed SQL fragments.
// `declared_type` may carry a default; SQLite refuses to add a PRIMARY KEY or UNIQUE column this
// way, and a NOT NULL one needs a non-null default.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* declared_type;
};

// Columns that older releases lacked, in the order they are appended.
constexpr std::array kColumnAdditions = {
    ColumnAddition{"request_logs", "client_model", "TEXT"},
    ColumnAddition{"request_logs", "session_id", "TEXT"},
    ColumnAddition{"request_logs", "source_ip", "TEXT"},
    ColumnAddition{"request_logs", "cached_tokens", "INTEGER"},
    ColumnAddition{"request_logs", "cache_read_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"request_logs", "cache_creation_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"request_logs", "ttft_ms", "INTEGER"},
    ColumnAddition{"request_logs", "tpot_ms", "REAL"},
    ColumnAddition{"request_logs", "error_source", "TEXT"},
    ColumnAddition{"request_logs", "stream", "INTEGER"},
    ColumnAddition{"request_logs", "endpoint", "TEXT DEFAULT 'anthropic'"},
    ColumnAddition{"request_logs", "api_key_id", "INTEGER"},
    ColumnAddition{"request_logs", "api_key_name", "TEXT"},
    ColumnAddition{"request_logs", "api_key_value", "TEXT"},
    ColumnAddition{"request_payloads", "prompt", "BLOB"},
    ColumnAddition{"request_payloads", "response", "BLOB"},
    ColumnAddition{"request_payloads", "client_request", "BLOB"},
    ColumnAddition{"request_payloads", "upstream_request", "BLOB"},
    ColumnAddition{"request_payloads", "upstream_response", "BLOB"},
    ColumnAddition{"request_payloads", "client_response", "BLOB"},
    ColumnAddition{"api_keys", "description", "TEXT"},
    ColumnAddition{"api_keys", "key_ciphertext", "TEXT"},
    ColumnAddition{"api_keys", "key_prefix", "TEXT"},
    ColumnAddition{"api_keys", "key_suffix", "TEXT"},
    ColumnAddition{"api_keys", "updated_at", "INTEGER"},
    ColumnAddition{"api_keys", "last_used_at", "INTEGER"},
    ColumnAddition{"api_keys", "request_count", "INTEGER DEFAULT 0"},
    ColumnAddition{"api_keys", "total_input_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"api_keys", "total_output_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"api_keys", "allowed_endpoints", "TEXT DEFAULT NULL"},
    ColumnAddition{"api_keys", "max_concurrency", "INTEGER DEFAULT NULL"},
};

// Kept apart from kColumnAdditions because these run after migrate_daily_metrics_table. A rebuilt
// table already has all three, so they matter for a table that had the two-column key but lacked
// the cache totals.
constexpr std::array kDailyMetricsAdditions = {
    ColumnAddition{"daily_metrics", "total_cached_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"daily_metrics", "total_cache_read_tokens", "INTEGER DEFAULT 0"},
    ColumnAddition{"daily_metrics", "total_cache_creation_tokens", "INTEGER DEFAULT 0"},
};

// Has no IF NOT EXISTS on purpose of the rebuild: the old table has just been renamed away, and a
// leftover one should stop the batch. Its columns must stay in step with daily_metrics in
// kBaseSchema and with the INSERT list of the rebuild.
constexpr const char* kCreateDailyMetrics = R"SQL(
CREATE TABLE daily_metrics (
    date TEXT NOT NULL,
    endpoint TEXT NOT NULL DEFAULT 'anthropic',
    request_count INTEGER DEFAULT 0,
    total_input_tokens INTEGER DEFAULT 0,
    total_output_tokens INTEGER DEFAULT 0,
    total_cached_tokens INTEGER DEFAULT 0,
    total_cache_read_tokens INTEGER DEFAULT 0,
    total_cache_creation_tokens INTEGER DEFAULT 0,
    total_latency_ms INTEGER DEFAULT 0,
    PRIMARY KEY (date, endpoint)
);
)SQL";

bool has_column(const std::vector<TableColumn>& columns, std::string_view name) {
  for (const auto& column : columns) {
    if (column.name == name) return true;
  }
  return false;
}

// Appends `column` with `declared_type` unless a column of exactly that name exists.
util::Result<void> maybe_add_column(Connection& connection, std::string_view table,
                                    std::string_view column, std::string_view declared_type) {
  // The columns are read afresh for each addition, because SQLite's ADD COLUMN has no IF NOT
  // EXISTS and fails on a name already there.
  auto columns = table_columns(connection, table);
  if (!columns) return std::move(columns).error();
  if (has_column(*columns, column)) return util::ok();
  // Table and column names cannot be bound as parameters, so the statement is built as text.
  return connection.execute_batch(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared_type));
}

// Gives `daily_metrics` its key (date, endpoint): an older table keyed by date alone is
// rebuilt in one transaction, so a failure part way leaves the old table as it was.
util::Result<void> migrate_daily_metrics_table(Connection& connection) {
  auto columns = table_columns(connection, "daily_metrics");
  if (!columns) return std::move(columns).error();
  if (columns->empty()) return util::ok();

  const bool has_endpoint = has_column(*columns, "endpoint");
  // Key columns have positions from 1 and other columns have 0. A table keyed by (date, endpoint)
  // counts 2, one keyed by date alone counts 1 and is rebuilt.
  int key_columns = 0;
  for (const auto& column : *columns) {
    if (column.primary_key_position > 0) ++key_columns;
  }

  if (key_columns > 1 && has_endpoint) {
    // The key already has the right shape, so only rows without an endpoint are touched; when
    // there are none, the update changes nothing.
    auto fixed = connection.execute_batch(
        "UPDATE daily_metrics SET endpoint = 'anthropic' WHERE endpoint IS NULL OR endpoint = ''");
    if (!fixed) return fixed;
  } else {
    // These are SQL fragments for the SELECT below. Naming a column the old table lacks would fail
    // the whole statement, so a constant stands in for it.
    const std::string endpoint_expr = has_endpoint ? "COALESCE(endpoint, 'anthropic')" : "'anthropic'";
    auto cache_expr = [&](std::string_view name) {
      // For example, an old table without total_cached_tokens contributes 0 for each row, while
      // one that has it contributes its value, with null read as 0.
      return has_column(*columns, name) ? fmt::format("COALESCE({}, 0)", name) : std::string("0");
    };
    // SQLite cannot change a primary key in place, so the table is renamed, created anew, filled
    // and the old one dropped. With no endpoint and no cache columns the copy reads "SELECT date,
    // 'anthropic', request_count, total_input_tokens, total_output_tokens, 0, 0, 0,
    // total_latency_ms", in the order of the INSERT list.
    const std::string rebuild = fmt::format(
        "ALTER TABLE daily_metrics RENAME TO daily_metrics_old;\n{}"
        "INSERT INTO daily_metrics (date, endpoint, request_count, total_input_tokens, "
        "total_output_tokens, total_cached_tokens, total_cache_read_tokens, "
        "total_cache_creation_tokens, total_latency_ms) "
        "SELECT date, {}, request_count, total_input_tokens, total_output_tokens, {}, {}, {}, "
        "total_latency_ms FROM daily_metrics_old;\n"
        "DROP TABLE daily_metrics_old;",
        kCreateDailyMetrics, endpoint_expr, cache_expr("total_cached_tokens"),
        cache_expr("total_cache_read_tokens"), cache_expr("total_cache_creation_tokens"));
    // One transaction: a failure after the rename must not strand the old rows in
    // daily_metrics_old.
    auto transaction = Transaction::begin(connection);
    if (!transaction) return std::move(transaction).error();
    // A failed batch returns before commit, so the rename is not made permanent without the copy.
    if (auto rebuilt = connection.execute_batch(rebuild); !rebuilt) return rebuilt;
    if (auto committed = transaction->commit(); !committed) return committed;
  }

  // Must follow the rebuild: an index made earlier would stay with the renamed table and vanish
  // when that is dropped.
  return connection.execute_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_daily_metrics_date_endpoint ON daily_metrics(date, endpoint)");
}

// Runs outside one overall transaction, so steps done before an error stay done. Each step must
// therefore tolerate finding its own work already in place.
util::Result<void> run_steps(Connection& connection) {
  // The returned row (the journal mode now in force) is not needed.
  if (auto r = connection.execute_batch("PRAGMA journal_mode = WAL"); !r) return r;
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it belongs before any BEGIN.
  if (auto r = connection.execute_batch("PRAGMA foreign_keys = ON"); !r) return r;
  if (auto r = connection.execute_batch(kBaseSchema); !r) return r;
  // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so its missing columns are added
  // here. A new file needs this loop as well: cache_read_tokens, cache_creation_tokens,
  // allowed_endpoints and max_concurrency are not in kBaseSchema.
  for (const auto& addition : kColumnAdditions) {
    auto added = maybe_add_column(connection, addition.table, addition.column, addition.declared_type);
    if (!added) return added;
  }
  // The log pages, the export and the status figures all read request_logs by time.
  if (auto r = connection.execute_batch(
          "CREATE INDEX IF NOT EXISTS idx_request_logs_timestamp ON request_logs(timestamp)");
      !r) {
    return r;
  }
  if (auto r = connection.execute_batch(kProfilerTables); !r) return r;
  // Needed only for a profiler_records table created before this column; a table made by the line
  // above already has it.
  if (auto r = maybe_add_column(connection, "profiler_records", "client_kind", "TEXT"); !r) return r;
  if (auto r = migrate_daily_metrics_table(connection); !r) return r;
  for (const auto& addition : kDailyMetricsAdditions) {
    auto added = maybe_add_column(connection, addition.table, addition.column, addition.declared_type);
    if (!added) return added;
  }
  // Two rows with the same non-null hash make this step fail, and initialize_database returns that
  // error.
  if (auto r = connection.execute_batch(
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash) "
          "WHERE key_hash IS NOT NULL");
      !r) {
    return r;
  }

  // Relies on updated_at, key_prefix and key_suffix having been added above. COALESCE fills only
  // nulls, so a prefix, suffix or update time already stored is kept.
  auto backfill = connection.prepare(
      "UPDATE api_keys SET key_hash = ?1, updated_at = COALESCE(updated_at, created_at), "
      "key_prefix = COALESCE(key_prefix, 'WILD'), key_suffix = COALESCE(key_suffix, 'KEY') "
      "WHERE is_wildcard = 1 AND (key_hash IS NULL OR key_hash = '')");
  if (!backfill) return std::move(backfill).error();
  // The wildcard key stores a plain star where other rows hold their hash; the insert below uses
  // the same value.
  if (auto r = backfill->bind(1, "*").run(); !r) return r;

  // Disabled wildcard rows count too, so switching the key off does not bring a second, enabled
  // one at the next start. Deleting the row does: the count is then 0 and the key is inserted
  // again.
  auto count = connection.prepare("SELECT COUNT(*) FROM api_keys WHERE is_wildcard = 1");
  if (!count) return std::move(count).error();
  auto has_row = count->step();
  if (!has_row) return std::move(has_row).error();
  int64_t wildcards = 0;
  if (*has_row) {
    auto value = count->column_i64(0);
    if (!value) return std::move(value).error();
    wildcards = *value;
  }
  if (wildcards != 0) return util::ok();

  // ?2 is used twice, so created_at and updated_at hold the same instant. Columns not listed take
  // their defaults, which leaves allowed_endpoints and max_concurrency null.
  auto insert = connection.prepare(
      "INSERT INTO api_keys (name, description, key_hash, key_prefix, key_suffix, is_wildcard, "
      "enabled, created_at, updated_at) "
      "VALUES ('Wildcard', 'Default fallback key', ?1, 'WILD', 'KEY', 1, 1, ?2, ?2)");
  if (!insert) return std::move(insert).error();
  return insert->bind(1, "*").bind(2, util::now_ms()).run();
}

}  // namespace

namespace {

// The database holds every stored prompt and reply. A new file is made readable by its owner
// alone before SQLite opens it (SQLite gives its -wal and -shm files the same mode); an
// existing file keeps the mode its owner chose, unless anyone on the machine could read it.
util::Result<void> secure_database_files(const std::filesystem::path& db_path) {
  const std::string path = db_path.string();
  // O_EXCL makes creation and the test for an existing file one step, so a descriptor comes back
  // only if this call made the file. SQLite accepts the empty file as a new database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have removed bits from the mode given to open, so it is set again exactly.
    // errno is saved first because close may overwrite it.
    const int failed = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) return util::os_error(failed).wrap(fmt::format("failed to set the mode of {}", path));
    return util::ok();
  }
  if (errno != EEXIST) return util::ok();  // SQLite reports why it cannot open the file
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat info {};
    // Files that are absent, not regular or not readable by others are passed over, so a mode of
    // 0640 keeps its group access.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IROTH) == 0) continue;
    // Only the owner's bits survive, and group access goes along with that of others: 0644 becomes
    // 0600 and 0755 becomes 0700.
    if (::chmod(file.c_str(), info.st_mode & S_IRWXU) != 0) {
      return util::os_error(errno).wrap(fmt::format("failed to set the mode of {}", file));
    }
  }
  return util::ok();
}

}  // namespace

// Permissions come before the open, since otherwise SQLite would create the file with its own
// default mode. Callers get either success or the first error of any stage.
util::Result<void> initialize_database(const std::filesystem::path& db_path) {
  if (auto secured = secure_database_files(db_path); !secured) {
    util::Error error = std::move(secured).error();
    return std::move(error).wrap(fmt::format("打开数据库失败: {}", db_path.string()));
  }
  auto opened = open_connection(db_path);
  if (!opened) {
    util::Error error = std::move(opened).error();
    // The open error already chains SQLite's cause; start-up names the step in its own words.
    error.message = fmt::format("打开数据库失败: {}", db_path.string());
    return error;
  }
  // This connection is local and does not come from the pool, so it closes when the function
  // returns.
  Connection connection = std::move(*opened);
  return run_steps(connection);
}

// `table` goes into the statement as text and must be a plain identifier. An unknown table is not
// an error but an empty list, which migrate_daily_metrics_table relies on.
util::Result<std::vector<TableColumn>> table_columns(Connection& connection, std::string_view table) {
  auto statement = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!statement) return std::move(statement).error();
  std::vector<TableColumn> columns;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    // table_info rows: cid, name, type, notnull, dflt_value, pk
    RowReader row(*statement);
    TableColumn column;
    column.name = row.text(1);
    // The position within the primary key, counted from 1, or 0 for a column outside it.
    column.primary_key_position = static_cast<int32_t>(row.i64(5));
    // One check after both reads, made before the column joins the list, so a failed read returns
    // an error and no partial list.
    if (auto status = row.status(); !status) return std::move(status).error();
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace storage
