// The request-log export: reading its filters from a request, and writing the archive with one
// "logs.json" entry record by record through files in a private temporary folder, so that
// thousands of rows with large bodies never sit in memory together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace admin {

// Gateway key ids from a JSON value: a positive integer, a comma-separated text, or an array of
// positive integers and whole-number texts; nothing when no id is left.
std::optional<std::vector<int64_t>> value_to_api_key_ids(const util::Json& value);

// Gateway key ids from a query text: comma-separated, each piece trimmed, ids of at least 1.
std::optional<std::vector<int64_t>> text_to_api_key_ids(std::string_view text);

// "qora-logs-{time}.zip" with every '.' and ':' of the RFC 3339 time made '-'.
std::string log_export_file_name(std::string_view rfc3339_time);

// An archive file opened for reading; its name is already gone from the file system.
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

// Writes {"count":..,"exportedAt":..,"limit":..,"records":[...]} into the archive entry.
// Use: begin, add_record for each record, finish. Files live in a folder only the owner can
// enter, removed as soon as the archive is open.
class LogExportWriter {
 public:
  static util::Result<LogExportWriter> create(const std::filesystem::path& parent_dir);
  LogExportWriter(LogExportWriter&& other) noexcept;
  LogExportWriter& operator=(LogExportWriter&&) = delete;
  ~LogExportWriter();

  util::Result<void> begin(uint64_t count, std::string_view exported_at, int64_t limit);
  util::Result<void> add_record(const util::Json& record);
  util::Result<ExportArchive> finish();

 private:
  explicit LogExportWriter(std::filesystem::path dir);
  util::Result<void> write(std::string_view text);

  std::filesystem::path dir_;
  std::FILE* document_ = nullptr;
  uint64_t records_ = 0;
};

}  // namespace admin
