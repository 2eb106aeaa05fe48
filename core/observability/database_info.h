// How large the database is (pages, files, the gateway's resident memory) and its compaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/observability/process_stats.h"
#include "core/util/result.h"

namespace observability {

struct DatabaseInfo {
  int64_t page_count = 0;
  int64_t page_size = 0;
  int64_t freelist_pages = 0;
  int64_t size_bytes = 0;         // page_count × page_size
  uint64_t file_size_bytes = 0;   // the database file; 0 when it cannot be read
  uint64_t wal_size_bytes = 0;    // the "-wal" file beside it; 0 when missing
  uint64_t total_bytes = 0;       // file + WAL
  std::optional<uint64_t> memory_rss_bytes;  // the gateway process; nothing when unknown
};

util::Result<DatabaseInfo> get_database_info(const std::filesystem::path& db_path);
// The same with a given process reader (for the resident memory).
util::Result<DatabaseInfo> get_database_info(const std::filesystem::path& db_path,
                                             ProcessStatsReader& process);

// Rebuilds the database file so that free pages go back to the file system (VACUUM). Waits up
// to the busy timeout for other connections.
util::Result<void> compact_database(const std::filesystem::path& db_path);

template <typename J>
void to_json(J& out, const DatabaseInfo& info) {
  out = J::object();
  out["pageCount"] = info.page_count;
  out["pageSize"] = info.page_size;
  out["freelistPages"] = info.freelist_pages;
  out["sizeBytes"] = info.size_bytes;
  out["fileSizeBytes"] = info.file_size_bytes;
  out["walSizeBytes"] = info.wal_size_bytes;
  out["totalBytes"] = info.total_bytes;
  out["memoryRssBytes"] = info.memory_rss_bytes ? J(*info.memory_rss_bytes) : J(nullptr);
}

}  // namespace observability
