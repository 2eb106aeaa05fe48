// Thin RAII layer over the SQLite C API: a connection, a prepared statement with positional
// binding and typed column getters that refuse an unexpected storage class, and a transaction
// guard. Errors carry SQLite's message with its extended result code as the cause.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

#include "core/util/result.h"

namespace storage {

using Bytes = std::vector<uint8_t>;

// The five storage classes of a SQLite value.
enum class StorageClass { Integer, Float, Text, Blob, Null };

std::string_view storage_class_name(StorageClass storage_class) noexcept;

// SQLite's message as the error, "Error code N: <description>" as its cause.
util::Error sqlite_error(int extended_code, std::string_view message);
// The last error of `db` (message and extended code).
util::Error sqlite_error(sqlite3* db);

class Statement;
struct StatementCache;
struct WalState;

// Owns one sqlite3 handle; closes it when destroyed.
class Connection {
 public:
  Connection() noexcept;
  explicit Connection(sqlite3* db) noexcept;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  // Runs one or more statements separated by semicolons, discarding any rows.
  util::Result<void> execute_batch(const std::string& sql);
  util::Result<Statement> prepare(std::string_view sql);
  // Like prepare, but the compiled statement is kept with the connection and reused by the next
  // call with the same text; the returned handle resets it instead of finalizing it. For the
  // fixed statements of the request path, which a pooled connection runs again and again.
  // While one handle for a text is alive, another call for that text gets a fresh statement.
  util::Result<Statement> prepare_cached(std::string_view sql);
  // True when a statement of this connection has been stepped and not yet reset.
  [[nodiscard]] bool has_busy_statement() const noexcept;

  // Takes write-ahead-log checkpoints off this connection's commits: a commit only notes how
  // many pages the log holds, and the caller checkpoints later with checkpoint_if_due (for
  // example once it no longer holds other writers back). A log that reaches
  // `inline_limit_pages` anyway is checkpointed at the commit, as SQLite would.
  void defer_checkpoints(int inline_limit_pages);
  // Runs a passive checkpoint (never waits for other connections; errors ignored) when the
  // log has grown by at least `pages` pages since this connection last tried one (or since
  // it was restarted), as seen at this connection's last commit.
  void checkpoint_if_due(int pages) noexcept;
  // True, with the try noted, when checkpoint_if_due(pages) would checkpoint now: for a caller
  // that has the checkpoint run on another connection (see checkpoint_passive).
  [[nodiscard]] bool take_due_checkpoint(int pages) noexcept;
  // Runs a passive checkpoint now (never waits for other connections; errors ignored).
  void checkpoint_passive() noexcept;

  // Copies the whole write-ahead log into the database and cuts the log file to zero bytes,
  // waiting up to the busy timeout for readers; errors ignored (the log is then cut later).
  // For operations that free much space at once (compaction, deleting logs).
  void checkpoint_and_truncate_wal() noexcept;

  [[nodiscard]] int64_t last_insert_rowid() const noexcept;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  [[nodiscard]] int64_t changes() const noexcept;
  // True while a transaction is open (the connection is not in autocommit mode).
  [[nodiscard]] bool in_transaction() const noexcept;

 private:
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  std::unique_ptr<WalState> wal_;
};

// A prepared statement; finalized when destroyed (a cached one is reset and handed back). Binding is positional and 1-based; the
// bind calls chain and the first bind failure is reported by the next step()/run(), so a
// caller checks once. Column indexes are 0-based.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  // A statement owned by a connection's cache; `in_use` is cleared when this handle ends.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) noexcept
      : db_(db), stmt_(stmt), cached_in_use_(in_use) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::span<const uint8_t> bytes);
  Statement& bind_blob(int index, const std::optional<Bytes>& bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Booleans are stored as the integers 1 and 0.
  Statement& bind_bool(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }

  // Advances one row: true when a row is ready, false when the statement is done.
  util::Result<bool> step();
  // Runs the statement to its end, ignoring rows (for writes).
  util::Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset() noexcept;

  [[nodiscard]] int column_count() const noexcept;
  [[nodiscard]] StorageClass column_class(int column) const noexcept;
  [[nodiscard]] std::string column_name(int column) const;

  // Typed getters: each fails with a column-type error naming the column when the stored
  // value has another storage class. "opt" getters also accept NULL.
  util::Result<int64_t> column_i64(int column) const;
  util::Result<std::optional<int64_t>> column_opt_i64(int column) const;
  // REAL, or INTEGER read as its float value.
  util::Result<double> column_f64(int column) const;
  util::Result<std::optional<double>> column_opt_f64(int column) const;
  util::Result<std::string> column_text(int column) const;
  util::Result<std::optional<std::string>> column_opt_text(int column) const;
  // BLOB or NULL only.
  util::Result<std::optional<Bytes>> column_opt_blob(int column) const;

  [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  util::Error column_type_error(int column, std::string_view expected) const;
  void note_bind_result(int rc);
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* cached_in_use_ = nullptr;
  std::optional<util::Error> bind_error_;
};

// Reads one row column by column, keeping the first column error so a record can be filled
// field by field and checked once. After an error every getter returns a default value.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) noexcept : statement_(statement) {}

  int64_t i64(int column);
  std::optional<int64_t> opt_i64(int column);
  std::optional<double> opt_f64(int column);
  std::string text(int column);
  std::optional<std::string> opt_text(int column);
  std::optional<Bytes> opt_blob(int column);
  // BLOB, or TEXT taken as its bytes; NULL gives nothing.
  std::optional<Bytes> opt_bytes(int column);
  // INTEGER other than 0 is true; NULL is false.
  bool flag(int column);

  [[nodiscard]] bool ok() const noexcept { return !error_; }
  util::Result<void> status() const;

 private:
  template <typename T>
  T take(util::Result<T> result);

  const Statement& statement_;
  std::optional<util::Error> error_;
};

// Steps through every row of `statement`, handing each to `read` as a RowReader. Stops at the
// first step error, the first column error left in the reader, or the first error `read`
// returns (when it returns a util::Result<void>); a failed call never hands back part of a list.
template <typename Read>
util::Result<void> for_each_row(Statement& statement, Read&& read) {
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return util::ok();
    RowReader row(statement);
    if constexpr (std::is_void_v<std::invoke_result_t<Read&, RowReader&>>) {
      read(row);
      if (auto status = row.status(); !status) return status;
    } else {
      util::Result<void> taken = read(row);
      if (auto status = row.status(); !status) return status;
      if (!taken) return taken;
    }
  }
}

// Reads the one row of an aggregate statement; no row at all is an error.
template <typename Read>
util::Result<void> read_single_row(Statement& statement, Read&& read) {
  auto has_row = statement.step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return util::make_error("query returned no row");
  RowReader row(statement);
  read(row);
  return row.status();
}

// Opens a transaction and rolls it back when destroyed unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  static util::Result<Transaction> begin(Connection& connection, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  util::Result<void> commit();
  // Rolls back now; a failure of the rollback itself is ignored.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace storage
