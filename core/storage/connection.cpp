// Opening connections by the one rule, and the process-wide pool of idle connections.
#include "core/storage/connection.h"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace storage {

namespace {

// More idle connections than concurrent storage operations would only hold file handles.
constexpr size_t kMaxIdleConnections = 32;

struct IdleConnection {
  std::string key;
  FileIdentity file;
  Connection connection;
};

struct Pool {
  std::mutex mutex;
  std::deque<IdleConnection> idle;  // oldest first
  // One writers' mutex per database path, kept for the life of the process.
  std::unordered_map<std::string, std::unique_ptr<std::timed_mutex>> writers;
  std::atomic<bool> enabled{true};

  std::timed_mutex* writers_of(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& slot = writers[key];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    return slot.get();
  }
};

Pool& pool() {
  // Never destroyed: leases may end during static destruction.
  static Pool* instance = new Pool();
  return *instance;
}

// SQLite counts every allocation of its own under one process-wide mutex unless told not to;
// nothing here reads those counts, and the log writer allocates on every row it writes.
// The setting must come before the library initialises, so before the first connection.
void configure_library_once() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

std::optional<FileIdentity> identify_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

util::Result<Connection> open_connection(const std::filesystem::path& db_path) {
  const std::string path = db_path.string();
  auto fail = [&](util::Error cause) {
    return std::move(cause).wrap(fmt::format("failed to open db {}", path));
  };
  if (path.find('\0') != std::string::npos) {
    return fail(sqlite_error(SQLITE_MISUSE, "path contains a NUL byte"));
  }
  configure_library_once();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) return fail(sqlite_error(raw));
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw));
  // Debian's SQLite is built with foreign keys off by default, so every connection asks.
  // The log file is cut back to the size limit whenever a checkpoint lets it restart.
  auto pragmas = connection.execute_batch(fmt::format(
      "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = {};", kWalSizeLimitBytes));
  if (!pragmas) return fail(std::move(pragmas).error());
  connection.defer_checkpoints(kInlineCheckpointPages);
  return connection;
}

PooledConnection::~PooledConnection() {
  if (!connection_) return;
  Pool& shared = pool();
  if (!file_ || !shared.enabled.load(std::memory_order_relaxed) || connection_.in_transaction() ||
      connection_.has_busy_statement()) {
    return;  // the connection closes with this lease
  }
  Connection evicted;
  {
    std::lock_guard lock(shared.mutex);
    shared.idle.push_back(IdleConnection{std::move(key_), *file_, std::move(connection_)});
    if (shared.idle.size() > kMaxIdleConnections) {
      evicted = std::move(shared.idle.front().connection);
      shared.idle.pop_front();
    }
  }
  // `evicted` closes here, outside the lock (a last close may checkpoint the WAL).
}

util::Result<PooledConnection> acquire_connection(const std::filesystem::path& db_path) {
  std::string key = db_path.string();
  Pool& shared = pool();
  std::timed_mutex* writers = shared.writers_of(key);
  if (!shared.enabled.load(std::memory_order_relaxed)) {
    auto opened = open_connection(db_path);
    if (!opened) return std::move(opened).error();
    return PooledConnection(std::move(key), std::move(*opened), std::nullopt, writers);
  }
  std::optional<FileIdentity> current = identify_file(key);
  if (current) {
    std::deque<IdleConnection> stale;
    std::optional<Connection> found;
    {
      std::lock_guard lock(shared.mutex);
      for (auto it = shared.idle.end(); it != shared.idle.begin();) {
        --it;
        if (it->key != key) continue;
        if (it->file == *current) {
          found = std::move(it->connection);
          shared.idle.erase(it);
          break;
        }
        // The file was deleted or replaced: that connection must never serve again.
        stale.push_back(std::move(*it));
        it = shared.idle.erase(it);
      }
    }
    if (found) return PooledConnection(std::move(key), std::move(*found), current, writers);
  }
  auto opened = open_connection(db_path);
  if (!opened) return std::move(opened).error();
  // Identify the file after opening: the open may just have created it.
  std::optional<FileIdentity> file = identify_file(key);
  return PooledConnection(std::move(key), std::move(*opened), file, writers);
}

void close_idle_connections() {
  std::deque<IdleConnection> closing;
  {
    std::lock_guard lock(pool().mutex);
    closing.swap(pool().idle);
  }
}

void set_connection_pooling(bool enabled) {
  pool().enabled.store(enabled, std::memory_order_relaxed);
  if (!enabled) close_idle_connections();
}

}  // namespace storage
