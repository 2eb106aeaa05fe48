// Export filters and the streamed archive writer.
#include "admin/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

namespace admin {

namespace {

// A decimal integer with an optional sign, digits only, fitting 64 bits.
std::optional<int64_t> parse_decimal(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12a"; a value beyond 64 bits is reported through
  // ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> positive_integer(const util::Json& value) {
  // The JSON library counts unsigned values as integers too, so the two forms are separated before
  // reading. An unsigned value above INT64_MAX would turn negative in the cast and is refused
  // below; fractions such as 3.0 match neither branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    int64_t id = value.get<int64_t>();
    if (id >= 1) return id;
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    uint64_t id = value.get<uint64_t>();
    if (id >= 1 && id <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(id);
  }
  return std::nullopt;
}

// Formats whatever errno holds when it is called.
std::string errno_text(const char* what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

// Bad pieces are dropped without failing the whole text: "3,,x, 7" gives 3 and 7. Order and
// duplicates are kept.
std::optional<std::vector<int64_t>> text_to_api_key_ids(std::string_view text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  // The start may equal the size after a trailing comma; that yields one last empty piece, which
  // is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto id = parse_decimal(util::trim(piece)); id && *id >= 1) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::optional<std::vector<int64_t>> value_to_api_key_ids(const util::Json& value) {
  if (value.is_number()) {
    auto id = positive_integer(value);
    if (!id) return std::nullopt;
    return std::vector<int64_t>{*id};
  }
  if (value.is_string()) return text_to_api_key_ids(value.get_ref<const std::string&>());
  if (!value.is_array()) return std::nullopt;
  std::vector<int64_t> ids;
  for (const auto& element : value) {
    if (element.is_number()) {
      if (auto id = positive_integer(element)) ids.push_back(*id);
    } else if (element.is_string()) {
      // Texts inside an array are neither split nor trimmed, so "1,2" or " 3" is dropped here
      // although a top-level text accepts both.
      if (auto id = parse_decimal(element.get_ref<const std::string&>()); id && *id >= 1) ids.push_back(*id);
    }
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

// A time part of "12:30:05.120" becomes "12-30-05-120".
std::string log_export_file_name(std::string_view rfc3339_time) {
  std::string stamp(rfc3339_time);
  for (char& c : stamp) {
    if (c == '.' || c == ':') c = '-';
  }
  return fmt::format("qora-logs-{}.zip", stamp);
}

// The source gives up its descriptor, so exactly one of the two objects closes it.
ExportArchive::ExportArchive(ExportArchive&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

ExportArchive& ExportArchive::operator=(ExportArchive&& other) noexcept {
  if (this != &other) {
    // The archive held so far is closed before its descriptor is overwritten; the self-assignment
    // test keeps this from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

ExportArchive::~ExportArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer than `max` bytes before the end, so callers must go on until the text is empty.
// A `max` of 0 also gives an empty text and would look like the end.
util::Result<std::string> ExportArchive::read_chunk(size_t max) {
  std::string out(max, '\0');
  while (true) {
    ssize_t n = ::read(fd_, out.data(), max);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::make_error("读取导出文件失败: {}", std::strerror(errno));
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

// Starts at the current position, so bytes already taken by read_chunk are not included.
util::Result<std::string> ExportArchive::read_all() {
  std::string all;
  while (true) {
    auto chunk = read_chunk(64 * 1024);
    if (!chunk) return chunk;
    if (chunk->empty()) return all;
    all += *chunk;
  }
}

LogExportWriter::LogExportWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

LogExportWriter::LogExportWriter(LogExportWriter&& other) noexcept
    : dir_(std::move(other.dir_)), document_(other.document_), records_(other.records_) {
  other.document_ = nullptr;
  // A moved-from path has no guaranteed content; clearing it keeps the source's destructor from
  // deleting the folder now owned by the new writer.
  other.dir_.clear();
}

// Cleans up an export abandoned before finish succeeded; removal errors are ignored because a
// destructor cannot report them.
LogExportWriter::~LogExportWriter() {
  if (document_ != nullptr) std::fclose(document_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

util::Result<LogExportWriter> LogExportWriter::create(const std::filesystem::path& parent_dir) {
  std::string pattern = (parent_dir / "export-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return util::Error(errno_text("创建导出目录失败", pattern));
  // The writer owns the folder from here on, so the failure returns below remove it through the
  // destructor.
  LogExportWriter writer{std::filesystem::path(pattern)};
  int fd = ::open((writer.dir_ / "logs.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error(errno_text("创建导出文件失败", writer.dir_ / "logs.json"));
  writer.document_ = ::fdopen(fd, "wb");
  if (writer.document_ == nullptr) {
    ::close(fd);
    return util::Error(errno_text("创建导出文件失败", writer.dir_ / "logs.json"));
  }
  return writer;
}

// The stream is buffered, so a full disk may show up only when finish closes the file.
util::Result<void> LogExportWriter::write(std::string_view text) {
  if (document_ == nullptr) return util::make_error("export document is closed");
  if (std::fwrite(text.data(), 1, text.size(), document_) != text.size()) {
    return util::Error(errno_text("写入导出文件失败", dir_ / "logs.json"));
  }
  return util::ok();
}

// The count is written before any record and is not checked later, so the caller must add exactly
// that many.
util::Result<void> LogExportWriter::begin(uint64_t count, std::string_view exported_at, int64_t limit) {
  // Keys in ascending order, as every generic reply: count, exportedAt, limit, records.
  return write(fmt::format(R"({{"count":{},"exportedAt":{},"limit":{},"records":[)", count,
                           util::dump_json(util::Json(std::string(exported_at))), limit));
}

util::Result<void> LogExportWriter::add_record(const util::Json& record) {
  // The comma goes before each record but the first, so no trailing comma has to be removed at the
  // end.
  if (records_++ > 0) {
    if (auto r = write(","); !r) return r;
  }
  return write(util::dump_json(record));
}

// Works once: after the document is closed, a second call fails in write.
util::Result<ExportArchive> LogExportWriter::finish() {
  if (auto r = write("]}"); !r) return std::move(r).error();
  // fclose flushes the rest of the buffer and releases the stream even on failure, so the pointer
  // is cleared on both paths to keep the destructor from closing it again.
  if (std::fclose(document_) != 0) {
    document_ = nullptr;
    return util::Error(errno_text("写入导出文件失败", dir_ / "logs.json"));
  }
  document_ = nullptr;

  const std::filesystem::path archive_path = dir_ / "logs.zip";
  int zip_error_code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_error_code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return util::make_error("create archive: {}", text);
  }
  auto fail = [&](const char* step) {
    // The message belongs to the archive handle and must be copied before zip_discard frees it.
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return util::make_error("{}: {}", step, text);
  };
  // The source is read only during zip_close, so logs.json must stay in place until then. Offset 0
  // and length -1 take the whole file.
  zip_source_t* source = zip_source_file(archive, (dir_ / "logs.json").c_str(), 0, -1);
  if (source == nullptr) return fail("start entry");
  zip_int64_t index = zip_file_add(archive, "logs.json", source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive takes over the source only when adding succeeds; on failure it must be freed
    // here.
    zip_source_free(source);
    return fail("start entry");
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // DOS date 1980-01-01 (year offset 0, month 1, day 1), time 00:00:00.
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, entry, 0, (1 << 5) | 1, 0) != 0) {
    return fail("write entry");
  }
  // Compression and writing happen here. A failed close leaves the handle open, which is why
  // `fail` can still read its error and discard it.
  if (zip_close(archive) != 0) return fail("finish archive");

  // The archive must be opened before its folder is removed: the open descriptor keeps the data
  // readable without a name, and the space is released once it is closed.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error(errno_text("打开导出文件失败", archive_path));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return util::Error(errno_text("打开导出文件失败", archive_path));
  }
  ExportArchive result(fd, static_cast<uint64_t>(info.st_size));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  // An empty path tells the destructor that nothing is left to remove.
  dir_.clear();
  return result;
}

}  // namespace admin
