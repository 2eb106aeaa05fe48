// SQLite RAII wrapper: statement life cycle (prepare, bind, step, reset, finalize) and typed
// column reads that never coerce between storage classes.
#include "core/storage/sqlite.h"

#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace storage {

// Wraps SQLite's C calls in owning handles and reports failures as results. A Connection compiles
// SQL into Statements, which are either owned outright or lent from its StatementCache with a flag
// that the handle clears on release. Bind failures wait in the Statement until step(), and column
// getters check the storage class before reading; RowReader keeps the first failure of a row.
// Transaction sends BEGIN, COMMIT and ROLLBACK through the same cache. A cached Statement must end
// before its connection closes, because it points into that cache.
std::string_view storage_class_name(StorageClass storage_class) noexcept {
  switch (storage_class) {
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Float: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
    case StorageClass::Null: return "NULL";
  }
  return "NULL";
}

// The cause uses SQLite's general text for the code, while the message can be more specific: code
// 2067 gives "Error code 2067: constraint failed" beside a message naming the column.
util::Error sqlite_error(int extended_code, std::string_view message) {
  return util::Error(std::string(message),
                     {fmt::format("Error code {}: {}", extended_code, sqlite3_errstr(extended_code))});
}

util::Error sqlite_error(sqlite3* db) {
  // SQLite leaves the handle null when it cannot allocate a connection, so a null handle is
  // reported as out of memory.
  if (db == nullptr) return sqlite_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  // Reads the connection's latest error, so call it before another SQLite call on the same handle
  // replaces that error.
  return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// ---- Connection ----

// Compiled statements kept with a connection, keyed by their SQL text. Entries are never
// removed while the connection lives, so their addresses stay valid for the handles.
struct StatementCache {
  // The cache owns `stmt`, which only Connection::close finalizes; `in_use` is true while a
  // Statement handle holds it.
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // A connection runs a handful of fixed statements; texts built from filters are not kept.
  static constexpr size_t kMaxEntries = 32;
  // Looked up by the caller's text as it is, without copying it into a key first.
  struct TextHash {
    using is_transparent = void;
    // Stored keys convert to string_view here, so a key and a looked-up view of the same text hash
    // alike.
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // An unordered_map keeps its elements in place when it rehashes. A container that moves elements
  // would break the `in_use` pointers held by live Statements.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

// Write-ahead log size seen at this connection's last commit, and its size when this
// connection last tried a checkpoint. A passive checkpoint that readers keep from finishing
// leaves the log as long as it was, so the next try waits until the log has grown by another
// step instead of running again at every commit.
struct WalState {
  int pages = 0;
  // The step that note_wal_commit passes to due(), in pages.
  int inline_limit = 0;
  int tried_at = 0;

  // True (and noted) when the log has grown by `step` pages since the last try.
  bool due(int step) {
    if (pages < tried_at) tried_at = 0;  // the log was restarted from its beginning
    // With a step of 1000 and a last try at 1000, 1500 pages is not due but 2000 is, and 2000 is
    // then noted. If the log restarts and holds 3 pages, growth counts from 0 again.
    if (pages - tried_at < step) return false;
    tried_at = pages;
    return true;
  }
};

namespace {

// SQLite calls this after a commit in WAL mode, once the write lock is released, which is why a
// checkpoint may run from here.
int note_wal_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* state = static_cast<WalState*>(arg);
  // Recorded even when no checkpoint follows, since take_due_checkpoint later decides from this
  // number.
  state->pages = pages;
  if (state->due(state->inline_limit)) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // Another code would be returned by the statement that committed, although its commit already
  // stands, so the checkpoint's own result is dropped.
  return SQLITE_OK;
}

}  // namespace

Connection::Connection() noexcept = default;
Connection::Connection(sqlite3* db) noexcept : db_(db) {}
// The cache and WalState stay at their heap addresses, so live cached Statements and the
// registered WAL hook still point to valid objects after the move. Only the raw handle must be
// cleared by hand, or both objects would close it.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), wal_(std::move(other.wal_)) {
  other.db_ = nullptr;
}

void Connection::close() noexcept {
  if (cache_) {
    // Cached statements belong to no handle's destructor, so they are finalized here, before the
    // connection they were compiled on is closed.
    for (auto& [sql, entry] : cache_->entries) sqlite3_finalize(entry.stmt);
    cache_.reset();
  }
  // The v2 close accepts statements that are not yet finalized and frees the connection once the
  // last of them is gone.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  // Released after the handle is closed because the WAL hook holds a raw pointer to it.
  wal_.reset();
}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Frees the connection held so far before taking the other; the self-assignment test above
    // keeps this from closing the handle about to be kept.
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    wal_ = std::move(other.wal_);
    other.db_ = nullptr;
  }
  return *this;
}

util::Result<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  // Stops at the first failing statement. Earlier ones keep their effect unless the batch runs
  // inside a transaction that is rolled back.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // Copied before the next line frees SQLite's buffer; the message can be null, in which case
    // the code's general text is used.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return sqlite_error(sqlite3_extended_errcode(db_), text);
  }
  return util::ok();
}

util::Result<Statement> Connection::prepare(std::string_view sql) {
  // The length is passed as an int, and SQLite reads a negative one as "up to the terminator", so
  // a longer text is refused before the cast.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return sqlite_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the view need not be zero-terminated. Only the first statement is
  // compiled; the null last argument discards the position of any text after it.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_);
  }
  // Text holding only spaces or comments compiles successfully to no statement at all.
  if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "empty SQL statement");
  return Statement(db_, stmt);
}

util::Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->entries.find(sql);
  if (found != cache_->entries.end()) {
    // Two handles on one compiled statement would reset each other's rows and bindings, so the
    // second caller gets its own, finalized when its handle ends.
    if (found->second.in_use) return prepare(sql);
    found->second.in_use = true;
    // No reset is needed here: release() reset the statement and cleared its bindings before it
    // cleared the flag.
    return Statement(db_, found->second.stmt, &found->second.in_use);
  }
  // A full cache evicts nothing, so a 33rd distinct text is compiled afresh on each call while the
  // 32 kept ones go on being reused.
  if (cache_->entries.size() >= StatementCache::kMaxEntries) return prepare(sql);
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return sqlite_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  // The flag tells SQLite that the statement will be kept for a long time and reused.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_);
  }
  if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "empty SQL statement");
  // The key is an owned copy because the caller's view may not outlive the call. The entry starts
  // in use, as it is handed out at once.
  auto& entry = cache_->entries.emplace(std::string(sql), StatementCache::Entry{stmt, true}).first->second;
  return Statement(db_, stmt, &entry.in_use);
}

void Connection::defer_checkpoints(int inline_limit_pages) {
  // A second call keeps the page counts already noted and changes only the limit.
  if (!wal_) wal_ = std::make_unique<WalState>();
  wal_->inline_limit = inline_limit_pages;
  // Replaces SQLite's own hook, which checkpoints inside the commit call.
  sqlite3_wal_hook(db_, &note_wal_commit, wal_.get());
}

void Connection::checkpoint_if_due(int pages) noexcept {
  if (take_due_checkpoint(pages)) checkpoint_passive();
}

bool Connection::take_due_checkpoint(int pages) noexcept {
  // The order matters: due() records a try when it returns true, so it is asked last, once
  // deferral is on and no transaction is open. The commit hook shares this record, so a try by
  // either one postpones the other.
  return wal_ && !in_transaction() && wal_->due(pages);
}

void Connection::checkpoint_passive() noexcept {
  // The null test comes first because in_transaction() passes the handle to SQLite. A checkpoint
  // cannot run while this connection has a write transaction open.
  if (db_ == nullptr || in_transaction()) return;
  // A null schema name covers every attached database.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Connection::checkpoint_and_truncate_wal() noexcept {
  if (db_ == nullptr || in_transaction()) return;
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Growth is counted from an empty log again, whatever the checkpoint returned.
  if (wal_) wal_->tried_at = 0;
}

bool Connection::has_busy_statement() const noexcept {
  // Walks all statements of the handle, cached ones included. Idle cached statements have been
  // reset and do not count, nor does a statement that has run to its end.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt) != 0) return true;
  }
  return false;
}

int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

void Statement::release() noexcept {
  // A moved-from or already released handle has nothing to give back.
  if (stmt_ == nullptr) return;
  if (cached_in_use_ != nullptr) {
    // Back to the connection's cache, ready for the next caller with no values bound.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bound values, so without this the next borrower could run with this
    // caller's values.
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  // Clearing both pointers keeps a second release from finalizing again or from clearing the flag
  // while another handle holds the entry.
  stmt_ = nullptr;
  cached_in_use_ = nullptr;
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      cached_in_use_(other.cached_in_use_),
      bind_error_(std::move(other.bind_error_)) {
  // Without this both destructors would finalize or hand back the same statement.
  other.stmt_ = nullptr;
  other.db_ = nullptr;
  other.cached_in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized or handed back first; overwriting the pointer would
    // leak it or leave its cache entry marked in use.
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cached_in_use_ = other.cached_in_use_;
    bind_error_ = std::move(other.bind_error_);
    other.stmt_ = nullptr;
    other.db_ = nullptr;
    other.cached_in_use_ = nullptr;
  }
  return *this;
}

void Statement::note_bind_result(int rc) {
  // Only the first failure is kept, and its message is read at once, before a later call on the
  // connection can replace it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_);
}

Statement& Statement::bind(int index, int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before step().
  note_bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind_result(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob must stay a blob, not NULL, so never hand SQLite a null pointer.
  static const uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  note_bind_result(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_blob(int index, const std::optional<Bytes>& bytes) {
  // An absent value becomes NULL, while a present but empty one stays a zero-length blob.
  if (!bytes) return bind(index, std::nullopt);
  return bind_blob(index, std::span<const uint8_t>(*bytes));
}

util::Result<bool> Statement::step() {
  // A failed bind keeps the statement from running with a missing value. The error is returned on
  // each step until reset() clears it.
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  util::Error error = sqlite_error(db_);
  // Leave the statement reusable; the error code was read first.
  sqlite3_reset(stmt_);
  return error;
}

util::Result<void> Statement::run() {
  while (true) {
    auto stepped = step();
    // Rows already stepped over are dropped; the first error ends the loop.
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return util::ok();
  }
}

void Statement::reset() noexcept {
  // Its return code only repeats the last step's failure, which step() has already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // Without this a bind error from the previous use would make the next step() fail.
  bind_error_.reset();
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

StorageClass Statement::column_class(int column) const noexcept {
  // Meaningful only while a row is ready. The class must be read before any converting accessor,
  // so the getters ask for it first and then call the accessor that matches.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Float;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // SQLite returns null when it runs out of memory, and a string cannot be built from null.
  return name != nullptr ? name : "?";
}

util::Error Statement::column_type_error(int column, std::string_view expected) const {
  // Reads for example "Invalid column type TEXT at index: 2, name: id (expected INTEGER)".
  return util::make_error("Invalid column type {} at index: {}, name: {} (expected {})",
                          storage_class_name(column_class(column)), column, column_name(column),
                          expected);
}

util::Result<int64_t> Statement::column_i64(int column) const {
  // SQLite's accessor would convert, turning the text '12' into 12; checking the class first makes
  // that an error.
  if (column_class(column) != StorageClass::Integer) return column_type_error(column, "INTEGER");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

util::Result<std::optional<int64_t>> Statement::column_opt_i64(int column) const {
  switch (column_class(column)) {
    case StorageClass::Null: return std::optional<int64_t>();
    case StorageClass::Integer:
      return std::optional<int64_t>(static_cast<int64_t>(sqlite3_column_int64(stmt_, column)));
    default: return column_type_error(column, "INTEGER or NULL");
  }
}

util::Result<double> Statement::column_f64(int column) const {
  switch (column_class(column)) {
    case StorageClass::Integer:
      // A whole number may be stored as INTEGER, so 3 is read as 3.0. Beyond 2^53 the cast can
      // round.
      return static_cast<double>(sqlite3_column_int64(stmt_, column));
    case StorageClass::Float: return sqlite3_column_double(stmt_, column);
    default: return column_type_error(column, "REAL");
  }
}

util::Result<std::optional<double>> Statement::column_opt_f64(int column) const {
  if (column_class(column) == StorageClass::Null) return std::optional<double>();
  auto value = column_f64(column);
  // The error is built anew so that the expected type mentions NULL as well.
  if (!value) return column_type_error(column, "REAL or NULL");
  return std::optional<double>(*value);
}

util::Result<std::string> Statement::column_text(int column) const {
  if (column_class(column) != StorageClass::Text) return column_type_error(column, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so it is the UTF-8 length. Using it instead of the terminator
  // keeps embedded zero bytes.
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<size_t>(size));
}

util::Result<std::optional<std::string>> Statement::column_opt_text(int column) const {
  if (column_class(column) == StorageClass::Null) return std::optional<std::string>();
  auto value = column_text(column);
  if (!value) return column_type_error(column, "TEXT or NULL");
  return std::optional<std::string>(std::move(*value));
}

util::Result<std::optional<Bytes>> Statement::column_opt_blob(int column) const {
  switch (column_class(column)) {
    case StorageClass::Null: return std::optional<Bytes>();
    case StorageClass::Blob: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
      int size = sqlite3_column_bytes(stmt_, column);
      // SQLite returns a null pointer for a zero-length blob; the result is an empty value,
      // distinct from the absent one given for NULL.
      if (data == nullptr || size <= 0) return std::optional<Bytes>(Bytes{});
      return std::optional<Bytes>(Bytes(data, data + size));
    }
    default: return column_type_error(column, "BLOB or NULL");
  }
}

// ---- RowReader ----

template <typename T>
T RowReader::take(util::Result<T> result) {
  // Later results are dropped, good or bad, so the first error is the one status() reports.
  if (error_) return T{};
  if (!result) {
    error_ = std::move(result).error();
    return T{};
  }
  return std::move(*result);
}

int64_t RowReader::i64(int column) { return take(statement_.column_i64(column)); }
std::optional<int64_t> RowReader::opt_i64(int column) {
  return take(statement_.column_opt_i64(column));
}
std::optional<double> RowReader::opt_f64(int column) {
  return take(statement_.column_opt_f64(column));
}
std::string RowReader::text(int column) { return take(statement_.column_text(column)); }
std::optional<std::string> RowReader::opt_text(int column) {
  return take(statement_.column_opt_text(column));
}
std::optional<Bytes> RowReader::opt_blob(int column) {
  return take(statement_.column_opt_blob(column));
}

std::optional<Bytes> RowReader::opt_bytes(int column) {
  // Only TEXT is handled here; BLOB, NULL and the error for a number come from opt_blob below.
  if (!error_ && statement_.column_class(column) == StorageClass::Text) {
    auto text = statement_.column_text(column);
    if (text) return Bytes(text->begin(), text->end());
  }
  return opt_blob(column);
}

bool RowReader::flag(int column) {
  auto value = take(statement_.column_opt_i64(column));
  // A column error also ends up as false, so check status() before relying on the flag.
  return value.has_value() && *value != 0;
}

util::Result<void> RowReader::status() const {
  if (error_) return *error_;
  return util::ok();
}

// ---- Transaction ----

namespace {

// BEGIN, COMMIT and ROLLBACK run as statements kept with the connection: a writer that
// commits thousands of times a second then does not parse their text each time.
util::Result<void> run_cached(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::move(statement).error();
  // The handle ends on return, which resets the statement and frees its cache entry for the next
  // transaction.
  return statement->run();
}

}  // namespace

util::Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  // Immediate takes the write lock now, so contention shows up here. A plain BEGIN takes no lock
  // until the first read or write, and a later write may then find the database busy.
  auto begun = run_cached(connection, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::move(begun).error();
  // The guard keeps a pointer to this Connection object, which must therefore neither move nor end
  // before the guard does.
  return Transaction(connection);
}

// Does nothing after a successful commit, which cleared the connection pointer.
Transaction::~Transaction() { rollback(); }

util::Result<void> Transaction::commit() {
  if (connection_ == nullptr) return util::make_error("transaction already finished");
  auto committed = run_cached(*connection_, "COMMIT");
  if (!committed) return committed;  // the destructor rolls back
  // Cleared only on success: after a failed COMMIT the guard still holds the transaction, and the
  // caller may try again.
  connection_ = nullptr;
  return util::ok();
}

void Transaction::rollback() noexcept {
  if (connection_ == nullptr) return;
  // SQLite rolls back by itself after some errors, such as a full disk; a ROLLBACK would then fail
  // for lack of an open transaction.
  if (connection_->in_transaction()) (void)run_cached(*connection_, "ROLLBACK");
  connection_ = nullptr;
}

}  // namespace storage
