// A pass-through VFS whose write-ahead-log writes can be made to fail.
#include "support/failing_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace testkit {

namespace {

// Both switches apply to the whole process and so to each file opened through this VFS. They are
// atomic because a test may flip them while another thread is writing.
std::atomic<bool> failing{false};
std::atomic<bool> disk_full{false};
sqlite3_vfs* root = nullptr;
// SQLite keeps the pointer it is given at registration, so this object has to outlive every
// connection and is static.
sqlite3_vfs shim_vfs;

// base must stay the first member: SQLite knows the file only as a sqlite3_file pointer, which is
// cast back to ShimFile. The real file's object lies directly behind this struct in the same
// memory block.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

// Closes the real file but frees nothing, since SQLite owns the block that holds both objects.
int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int shim_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  // Only files opened as a write-ahead log fail here; writes to the main database still go
  // through.
  if (reinterpret_cast<ShimFile*>(f)->wal && failing.load()) return SQLITE_IOERR_WRITE;
  // A full disk still allows overwriting, so only writes that would grow the file are refused.
  // With a size of 4096, writing 4096 bytes at offset 0 passes, but the same write at offset 4096
  // would end at 8192 and returns SQLITE_FULL. Unlike the switch above, this covers all kinds of
  // file.
  if (disk_full.load()) {
    sqlite3_int64 size = 0;
    if (int rc = real_of(f)->pMethods->xFileSize(real_of(f), &size); rc != SQLITE_OK) return rc;
    if (offset + amount > size) return SQLITE_FULL;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int shim_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int shim_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// Write-ahead-log mode relies on the shared-memory methods, so they have to be forwarded too.
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// The entries are positional and must follow the order of the fields in sqlite3_io_methods.
// Version 3 tells SQLite that the table reaches as far as xFetch and xUnfetch.
const sqlite3_io_methods shim_methods = {
    3,           shim_close,     shim_read,       shim_write,       shim_truncate,  shim_sync,
    shim_file_size, shim_lock,   shim_unlock,     shim_check_reserved, shim_file_control, shim_sector_size,
    shim_device, shim_shm_map,   shim_shm_lock,   shim_shm_barrier, shim_shm_unmap, shim_fetch,
    shim_unfetch};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  // shim + 1 is the first byte after the struct; the szOsFile set at registration reserves the
  // room for the real file there.
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->wal = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = root->xOpen(root, name, shim->real, flags, out_flags);
  // SQLite calls xClose only when pMethods is set, so it is set only when the real file is open.
  shim->base.pMethods = shim->real->pMethods != nullptr ? &shim_methods : nullptr;
  return rc;
}

// This and the following functions pass root instead of the pointer they receive, because the real
// VFS expects its own object.
int shim_delete(sqlite3_vfs*, const char* name, int sync) { return root->xDelete(root, name, sync); }
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) { return root->xAccess(root, name, flags, out); }
int shim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return root->xFullPathname(root, name, size, out);
}
int shim_randomness(sqlite3_vfs*, int size, char* out) { return root->xRandomness(root, size, out); }
int shim_sleep(sqlite3_vfs*, int micros) { return root->xSleep(root, micros); }
int shim_current_time(sqlite3_vfs*, double* out) { return root->xCurrentTime(root, out); }
int shim_last_error(sqlite3_vfs*, int size, char* out) { return root->xGetLastError(root, size, out); }
int shim_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return root->xCurrentTimeInt64(root, out); }

}  // namespace

// May be called repeatedly and from several threads; only the first call registers. It must come
// before a connection is opened under this name, since root is null until then.
void register_failing_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    root = sqlite3_vfs_find(nullptr);
    std::memset(&shim_vfs, 0, sizeof(shim_vfs));
    // Version 2 is the one that adds xCurrentTimeInt64, which is filled in below.
    shim_vfs.iVersion = 2;
    shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + root->szOsFile;
    shim_vfs.mxPathname = root->mxPathname;
    shim_vfs.zName = kFailingVfsName;
    shim_vfs.xOpen = shim_open;
    shim_vfs.xDelete = shim_delete;
    shim_vfs.xAccess = shim_access;
    shim_vfs.xFullPathname = shim_full_pathname;
    shim_vfs.xRandomness = shim_randomness;
    shim_vfs.xSleep = shim_sleep;
    shim_vfs.xCurrentTime = shim_current_time;
    shim_vfs.xGetLastError = shim_last_error;
    shim_vfs.xCurrentTimeInt64 = shim_current_time64;
    // The 0 keeps the system's VFS as the default, so only connections that name this one are
    // affected.
    sqlite3_vfs_register(&shim_vfs, 0);
  });
}

// Takes effect from the next write, also on files already open, and lasts until it is called with
// false.
void fail_wal_writes(bool fail) { failing.store(fail); }

void fill_disk(bool full) { disk_full.store(full); }

// The connection has to be opened with URI names enabled, or SQLite takes the whole text as a file
// name. The path is inserted unescaped, so it must not contain characters with a meaning in a URI,
// such as a question mark.
std::string failing_vfs_uri(const std::string& path) { return "file:" + path + "?vfs=" + kFailingVfsName; }

}  // namespace testkit
