// The one way the gateway opens its database, and a small pool that keeps opened connections
// for reuse so that the request path does not pay for an open, a close and a WAL checkpoint
// on every write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace storage {

// Busy wait of every connection, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;
// Write-ahead-log size, in pages, at which a writer checkpoints once it has let the other
// writers go on (SQLite's own default point), and the size at which a commit checkpoints
// at once because nobody did.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kInlineCheckpointPages = 4 * kCheckpointPages;
// What the write-ahead log file is cut back to once a checkpoint has emptied it.
inline constexpr long long kWalSizeLimitBytes = 64LL << 20;

// Opens `db_path` by the gateway's connection rule: read-write, create, URI names allowed,
// no mutex (one thread uses a connection at a time); extended result codes; busy timeout
// 5000 ms; foreign keys enforced; synchronous=NORMAL (under WAL an application crash loses no
// committed write and a power cut never corrupts the file); the write-ahead log file cut back
// to 64 MiB after checkpoints; checkpoints deferred from the commit to the end of the
// writer's turn (see WriteLock). A failure reads
// "failed to open db {path}" chained to SQLite's error.
util::Result<Connection> open_connection(const std::filesystem::path& db_path);

// Which file a connection was opened on (device and inode), so that a pooled connection is
// never handed out for a database file that was deleted or replaced meanwhile.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// This process's turn to write to one database file (see PooledConnection::lock_writes). When
// it ends it lets the next writer in first, then checkpoints the write-ahead log if it has
// grown, so the checkpoint's file sync never holds the queue up.
class WriteLock {
 public:
  WriteLock(std::timed_mutex& writers, Connection& connection)
      : lock_(writers, std::chrono::milliseconds(kBusyTimeoutMs)), connection_(&connection) {}
  WriteLock(WriteLock&& other) noexcept
      : lock_(std::move(other.lock_)), connection_(std::exchange(other.connection_, nullptr)) {}
  WriteLock& operator=(WriteLock&&) = delete;
  ~WriteLock() {
    if (lock_.owns_lock()) lock_.unlock();
    if (connection_ != nullptr && *connection_) connection_->checkpoint_if_due(kCheckpointPages);
  }

 private:
  std::unique_lock<std::timed_mutex> lock_;
  Connection* connection_;
};

// A connection borrowed from the pool; it goes back when the lease ends. A lease that still
// has a transaction open, or whose file was replaced meanwhile, is closed instead.
class PooledConnection {
 public:
  PooledConnection(std::string key, Connection connection, std::optional<FileIdentity> file,
                   std::timed_mutex* writers) noexcept
      : key_(std::move(key)), connection_(std::move(connection)), file_(file), writers_(writers) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() noexcept { return connection_; }
  Connection* operator->() noexcept { return &connection_; }
  Connection& connection() noexcept { return connection_; }

  // Serialises this process's writers to the same database file. Held around a write (or a
  // write transaction), it makes concurrent requests queue on a mutex instead of meeting at
  // SQLite's file lock, whose busy handler sleeps in steps of whole milliseconds. Other
  // processes still meet at the file lock. A writer that has waited the busy timeout goes on
  // without the mutex and leaves the rest to SQLite's own busy wait, so no write waits
  // unboundedly behind a queue. Never take it twice in one thread.
  [[nodiscard]] WriteLock lock_writes() { return WriteLock(*writers_, connection_); }

 private:
  std::string key_;
  Connection connection_;
  std::optional<FileIdentity> file_;  // absent: not poolable, closed at the end
  std::timed_mutex* writers_;
};

// An idle pooled connection to `db_path` when there is one for the same file, else a new one
// opened by `open_connection`.
util::Result<PooledConnection> acquire_connection(const std::filesystem::path& db_path);

// Closes every idle pooled connection (leased ones close when returned). For tests and for
// callers that are about to remove or replace database files.
void close_idle_connections();

// Pooling can be switched off process-wide (benchmarks compare both ways); then every lease
// opens a fresh connection and closes it at the end.
void set_connection_pooling(bool enabled);

}  // namespace storage
