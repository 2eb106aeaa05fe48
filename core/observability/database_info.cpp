// Database facts from SQLite's page pragmas and the file system; compaction by VACUUM.
#include "core/observability/database_info.h"

#include <system_error>

#include "core/observability/db.h"
#include "core/storage/sqlite.h"
#include "core/util/saturating.h"

namespace observability {

namespace {

// The error_code overload reports a failure through `error` instead of throwing, so a missing
// "-wal" file counts as 0 bytes and does not fail the whole record.
uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

util::Result<DatabaseInfo> get_database_info(const std::filesystem::path& db_path) {
  auto process = make_process_stats_reader();
  return get_database_info(db_path, *process);
}

util::Result<DatabaseInfo> get_database_info(const std::filesystem::path& db_path,
                                             ProcessStatsReader& process) {
  // The connection stays open until the record is complete, so the file sizes are those seen
  // while it holds the database.
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto statement = (*db)->prepare_cached(
      "SELECT (SELECT page_count FROM pragma_page_count), (SELECT page_size FROM pragma_page_size), "
      "(SELECT freelist_count FROM pragma_freelist_count)");
  if (!statement) return std::move(statement).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return util::make_error("page figures returned no row");
  DatabaseInfo info;
  storage::RowReader row(*statement);
  info.page_count = row.i64(0);
  info.page_size = row.i64(1);
  info.freelist_pages = row.i64(2);
  // One check covers the three reads above and has to come before the figures are multiplied or
  // returned.
  if (auto status = row.status(); !status) return std::move(status).error();
  // 1000 pages of 4096 bytes give 4,096,000; a product past the 64-bit limit stays at the limit
  // instead of wrapping. Free pages are part of the page count, so they are included.
  info.size_bytes = util::sat_mul(info.page_count, info.page_size);
  info.file_size_bytes = file_size_or_zero(db_path);
  // SQLite appends "-wal" to the full file name, so "app.db" has "app.db-wal"; replacing the
  // extension would look for the wrong file.
  info.wal_size_bytes = file_size_or_zero(std::filesystem::path(db_path.string() + "-wal"));
  info.total_bytes = util::sat_add(info.file_size_bytes, info.wal_size_bytes);
  info.memory_rss_bytes = process.resident_memory_bytes();
  return info;
}

util::Result<void> compact_database(const std::filesystem::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Taken before VACUUM and held until return, so it covers the checkpoint too. Under WAL the
  // rebuilt pages go to the log first, and the main file shrinks when they are checkpointed.
  auto writing = db->lock_writes();
  if (auto vacuumed = (*db)->execute_batch("VACUUM;"); !vacuumed) return vacuumed;
  (*db)->checkpoint_and_truncate_wal();
  return util::ok();
}

}  // namespace observability
