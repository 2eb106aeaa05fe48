// A SQLite VFS that passes everything to the default one but can be told to fail every write
// to write-ahead-log files, so that COMMIT itself fails, or to act as a full disk: a write
// that would make a file longer fails with SQLITE_FULL while writes within a file's length
// still succeed (a write-ahead log that starts over reuses its length, so small commits may
// still fit). Open a database through it with the URI "file:<path>?vfs=qora_failing_wal".
#pragma once

#include <atomic>
#include <string>

namespace testkit {

inline constexpr const char* kFailingVfsName = "qora_failing_wal";

// Registers the VFS once per process.
void register_failing_vfs();
// While true, writes to write-ahead-log files fail with SQLITE_IOERR_WRITE.
void fail_wal_writes(bool fail);
// While true, no file opened through the VFS may grow.
void fill_disk(bool full);

// The URI that opens `path` through the failing VFS.
std::string failing_vfs_uri(const std::string& path);

}  // namespace testkit
