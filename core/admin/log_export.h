// The request-log export: reading its filters from a request, turning a stored row into the
// object the web UI sees (key value replaced by a flag and a mask), and writing the archive with
// one "logs.json" entry. Records are deflated into the archive one by one as they are read, in a
// file that has no name on disk, so thousands of rows with large bodies never sit in memory or
// in plain text on disk together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/observability/log_query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace admin {

// Gateway key ids from a JSON value: a positive integer, a comma-separated text, or an array of
// positive integers and whole-number texts; nothing when no id is left.
std::optional<std::vector<int64_t>> value_to_api_key_ids(const util::Json& value);

// Gateway key ids from a query text: comma-separated, each piece trimmed, ids of at least 1.
std::optional<std::vector<int64_t>> text_to_api_key_ids(std::string_view text);

// The export's filters from its JSON body (an object): limit 1000 unless a JSON integer is given,
// clamped to 1..5000; texts used when non-empty strings; times when JSON integers; key ids from
// the first of `apiKeys`, `apiKeyIds`, `apiKey` that yields any. The offset is always 0.
observability::LogQuery export_query_from_body(const util::Json& body);

// "qora-logs-{time}.zip" with every '.' and ':' of the RFC 3339 time made '-'.
std::string log_export_file_name(std::string_view rfc3339_time);

// Turns stored rows into the objects of the log detail: keys in ascending order, the stored
// (encrypted) key value replaced by null, `api_key_value_available` and `api_key_value_masked`.
// Remembers each distinct stored value's outcome, so an export that holds one key's rows a
// thousand times decrypts once.
class LogDetailMapper {
 public:
  explicit LogDetailMapper(std::filesystem::path home_dir) : home_dir_(std::move(home_dir)) {}
  util::Json to_json(observability::LogDetail&& detail);

 private:
  std::filesystem::path home_dir_;
  std::map<std::string, std::optional<std::string>, std::less<>> masks_;  // stored value -> mask
};

// An archive file opened for reading from its start; it has no name on disk.
class ExportArchive {
 public:
  ExportArchive() = default;
  ExportArchive(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ExportArchive(ExportArchive&& other) noexcept;
  ExportArchive& operator=(ExportArchive&& other) noexcept;
  ~ExportArchive();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] uint64_t size() const noexcept { return size_; }
  // Reads up to `max` bytes from the current position; an empty string at the end.
  util::Result<std::string> read_chunk(size_t max);
  // The whole archive (tests and small exports).
  util::Result<std::string> read_all();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Writes {"count":..,"exportedAt":..,"limit":..,"records":[...]} as the one deflated entry
// "logs.json" (dated 1980-01-01 00:00:00) of a ZIP archive. Use: create, begin, add_record for
// each record, finish. The archive file is created without a name (or unlinked at once) with
// mode 0600 in the given folder; sizes past 4 GiB get ZIP64 fields.
class LogExportWriter {
 public:
  struct Options {
    int level = Z_BEST_SPEED;  // deflate level
    bool force_zip64 = false;  // write the ZIP64 fields even for a small entry (tests)
  };

  static util::Result<LogExportWriter> create(const std::filesystem::path& folder);
  static util::Result<LogExportWriter> create(const std::filesystem::path& folder, Options options);
  LogExportWriter(LogExportWriter&& other) noexcept;
  LogExportWriter& operator=(LogExportWriter&&) = delete;
  ~LogExportWriter();

  util::Result<void> begin(uint64_t count, std::string_view exported_at, int64_t limit);
  util::Result<void> add_record(const util::Json& record);
  util::Result<ExportArchive> finish();

 private:
  LogExportWriter(int fd, Options options);
  util::Result<void> deflate_text(std::string_view text);
  util::Result<void> drain(int flush);
  util::Result<void> write_raw(std::string_view bytes);

  int fd_ = -1;
  Options options_;
  std::unique_ptr<z_stream> zs_;  // zlib's state points back at its stream: never moved
  bool deflating_ = false;
  std::string out_;  // compressed bytes waiting for the file
  uint64_t written_ = 0;
  uint64_t uncompressed_ = 0;
  uint64_t compressed_ = 0;
  uint32_t crc_ = 0;
  uint64_t records_ = 0;
};

}  // namespace admin
