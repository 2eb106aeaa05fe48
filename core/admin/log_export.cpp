// Export filters, the detail form of a row, and the archive deflated record by record.
//
// The archive is written front to back in one pass: a local header that leaves the CRC and the
// sizes to a data descriptor after the data (general purpose bit 3), the deflated entry, the
// descriptor, the central directory and its end record. An entry or an offset that reaches
// 4 GiB gets the ZIP64 size fields and the ZIP64 end records.
#include "core/admin/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/api_keys/crypto.h"
#include "core/api_keys/store.h"
#include "core/util/text.h"

namespace admin {

namespace {

constexpr int64_t kDefaultExportLimit = 1000;
constexpr int64_t kMaxExportLimit = 5000;

constexpr std::string_view kEntryName = "logs.json";
// The year counts from 1980 in the bits from 9 up, the month sits in bits 5 to 8 and the day
// below, giving 33. The time is fixed, so it does not vary between exports.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint16_t kDosTime = 0;                        // 00:00:00
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
// The high byte names Unix as the host system, which is why readers take the upper half of the
// external attributes as a file mode.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kUnixRegularFile0644 = 0100644u << 16;
// Both the largest 32-bit value and the ZIP64 marker for "see the 64-bit field". A real value
// equal to it would be misread, so the tests against it use >=.
constexpr uint64_t kZip32Max = 0xFFFFFFFFu;
constexpr size_t kOutputChunk = 256 * 1024;
// zlib counts input in 32-bit units; larger texts go in slices.
constexpr size_t kMaxDeflateSlice = 1u << 30;

std::optional<int64_t> positive_integer(const util::Json& value) {
  auto id = util::as_i64(value);
  if (id && *id >= 1) return id;
  return std::nullopt;
}

std::optional<int64_t> positive_decimal(std::string_view text) {
  auto id = util::parse_decimal_i64(text);
  if (id && *id >= 1) return id;
  return std::nullopt;
}

// Reads errno, so it has to run straight after the call that failed.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// ZIP fields are little-endian. Writing byte by byte gives that on any host: 0x0021 goes out as 21
// 00.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put64(std::string& out, uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Without `zip64` the caller must already know that the value fits in 32 bits, as the cast drops
// the rest.
uint32_t zip32(uint64_t v, bool zip64) { return zip64 ? static_cast<uint32_t>(kZip32Max) : static_cast<uint32_t>(v); }

}  // namespace

// Pieces that are no positive number are skipped, not refused: "3, x,0,7" gives 3 and 7. Order and
// repeats are kept, and none is returned only if nothing usable remains.
std::optional<std::vector<int64_t>> text_to_api_key_ids(std::string_view text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto id = positive_decimal(util::trim(piece))) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, which substr accepts; the last piece
    // is then empty and is skipped.
    start = comma + 1;
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Takes a single number, a comma-separated string or an array. Strings inside an array are read as
// one number each, with no splitting or trimming. Elements of other types are skipped.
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
    std::optional<int64_t> id;
    if (element.is_number()) id = positive_integer(element);
    if (element.is_string()) id = positive_decimal(element.get_ref<const std::string&>());
    if (id) ids.push_back(*id);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

observability::LogQuery export_query_from_body(const util::Json& body) {
  observability::LogQuery query;
  // An absent limit gives 1000, 0 is raised to 1 and 9000 is cut to 5000.
  query.limit = std::clamp<int64_t>(util::get_i64(body, "limit").value_or(kDefaultExportLimit), 1, kMaxExportLimit);
  query.offset = 0;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto value = util::get_string(body, name);
    // An empty string means no filter, not a search for rows with an empty value.
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
  };
  query.provider = text("provider");
  query.model = text("model");
  query.endpoint = text("endpoint");
  query.status = text("status");
  query.from = util::get_i64(body, "from");
  query.to = util::get_i64(body, "to");
  // The first name that yields a usable id wins. An empty `apiKeys` list does not end the search,
  // so an `apiKey` of "5" beside it still gives 5. If none yields an id, no key filter is set.
  for (std::string_view name : {"apiKeys", "apiKeyIds", "apiKey"}) {
    const util::Json* member = util::member(body, name);
    if (member == nullptr) continue;
    if (auto ids = value_to_api_key_ids(*member)) {
      query.api_key_ids = std::move(ids);
      break;
    }
  }
  return query;
}

// Colons and dots become dashes, as a colon is not allowed in file names on some systems: a time
// of 12:30:05.250Z ends up as 12-30-05-250Z.
std::string log_export_file_name(std::string_view rfc3339_time) {
  std::string stamp(rfc3339_time);
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return fmt::format("qora-logs-{}.zip", stamp);
}

// Uses up the detail it is given. A row without a payload gets a null `payload`, whereas a payload
// lacking one body keeps the object with null under that key.
util::Json LogDetailMapper::to_json(observability::LogDetail&& detail) {
  util::Json out = util::Json::object();
  observability::detail::write_record_members(out, detail.record);
  if (detail.payload) {
    // The bodies can be large: moved into the value, not copied.
    util::Json payload = util::Json::object();
    auto put = [&](const char* key, std::optional<std::string>& body) {
      payload[key] = body ? util::Json(std::move(*body)) : util::Json(nullptr);
    };
    put("client_request", detail.payload->client_request);
    put("upstream_request", detail.payload->upstream_request);
    put("upstream_response", detail.payload->upstream_response);
    put("client_response", detail.payload->client_response);
    out["payload"] = std::move(payload);
  } else {
    out["payload"] = nullptr;
  }

  std::optional<std::string> mask;
  if (const auto& stored = detail.record.api_key_value) {
    // Masks are cached by the stored value, so many rows of one key cost a single decryption. A
    // failed decryption is cached as none and is not tried again for each row.
    auto known = masks_.find(*stored);
    if (known == masks_.end()) {
      auto key_text = api_keys::decrypt_log_api_key_value(home_dir_, stored);
      std::optional<std::string> masked;
      if (key_text) masked = api_keys::mask_revealed_key(*key_text);
      known = masks_.emplace(*stored, std::move(masked)).first;
    }
    mask = known->second;
  }
  // Set after write_record_members, so these replace whatever it wrote under the same names. The
  // reply carries the mask and never the stored value.
  out["api_key_value"] = nullptr;
  out["api_key_value_available"] = mask.has_value();
  out["api_key_value_masked"] = mask ? util::Json(std::move(*mask)) : util::Json(nullptr);
  return out;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ExportArchive::ExportArchive(ExportArchive&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

ExportArchive& ExportArchive::operator=(ExportArchive&& other) noexcept {
  if (this != &other) {
    // The old file is closed before its descriptor is overwritten. The self-assignment test above
    // keeps this from closing the file being kept.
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

// One successful read, which may return less than `max`. An empty string means the end of the
// file, so `max` must be above zero for a caller to tell the two apart.
util::Result<std::string> ExportArchive::read_chunk(size_t max) {
  std::string out(max, '\0');
  while (true) {
    ssize_t n = ::read(fd_, out.data(), max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::make_error("读取导出文件失败: {}", std::strerror(errno));
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

// Starts at the current position, so anything already taken by read_chunk is not repeated. The
// result is held in memory whole.
util::Result<std::string> ExportArchive::read_all() {
  std::string all;
  while (true) {
    auto chunk = read_chunk(64 * 1024);
    if (!chunk) return chunk;
    if (chunk->empty()) return all;
    all += *chunk;
  }
}

LogExportWriter::LogExportWriter(int fd, Options options) : fd_(fd), options_(options) {}

// zlib's internal state points back at its z_stream, so that struct must not change address.
// Moving the pointer that owns it keeps the stream usable.
LogExportWriter::LogExportWriter(LogExportWriter&& other) noexcept
    : fd_(other.fd_),
      options_(other.options_),
      zs_(std::move(other.zs_)),
      deflating_(other.deflating_),
      out_(std::move(other.out_)),
      written_(other.written_),
      uncompressed_(other.uncompressed_),
      compressed_(other.compressed_),
      crc_(other.crc_),
      records_(other.records_) {
  other.fd_ = -1;
  // Only one object may call deflateEnd; the source now skips it in its destructor.
  other.deflating_ = false;
}

LogExportWriter::~LogExportWriter() {
  if (deflating_) deflateEnd(zs_.get());
  if (fd_ >= 0) ::close(fd_);
}

util::Result<LogExportWriter> LogExportWriter::create(const std::filesystem::path& folder) {
  return create(folder, Options{});
}

util::Result<LogExportWriter> LogExportWriter::create(const std::filesystem::path& folder, Options options) {
  // An unnamed file where the file system offers one; otherwise a private name removed at once.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These codes mean that the file system or kernel does not offer unnamed files. Other failures,
  // such as missing permission, are reported without a second attempt.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = (folder / "export-XXXXXX.zip").string();
    // The 4 is the length of ".zip" after the placeholder, which is overwritten in place. Once
    // unlinked, the file lives until its descriptor is closed, so nothing is left behind after a
    // crash.
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) return util::Error(errno_text("创建导出文件失败", folder));
  return LogExportWriter(fd, options);
}

util::Result<void> LogExportWriter::write_raw(std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is tried again. written_ grows with each
  // success and thus always equals the current file offset, which finish() relies on.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::make_error("写入导出文件失败: {}", std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
  return util::ok();
}

// Runs deflate until the input is used up or, with Z_FINISH, until the stream has ended, writing
// the output out after each round. Memory use stays at one output chunk however large the export
// is.
util::Result<void> LogExportWriter::drain(int flush) {
  out_.resize(kOutputChunk);
  while (true) {
    zs_->next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_->avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(zs_.get(), flush);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the previous
    // round filled the buffer exactly and used the last input.
    if (rc == Z_STREAM_ERROR) return util::make_error("压缩导出内容失败: {}", zs_->msg ? zs_->msg : "stream error");
    const size_t produced = out_.size() - zs_->avail_out;
    compressed_ += produced;
    if (auto wrote = write_raw(std::string_view(out_.data(), produced)); !wrote) return wrote;
    // Space left in the buffer shows that deflate ran out of input. A full buffer may hide pending
    // output, so another round is needed.
    const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : zs_->avail_out != 0;
    if (done) return util::ok();
  }
}

util::Result<void> LogExportWriter::deflate_text(std::string_view text) {
  // Holds before begin() and after finish(), when there is no live stream to write to.
  if (!deflating_) return util::make_error("export archive is not open for writing");
  uncompressed_ += text.size();
  while (!text.empty()) {
    const size_t slice = std::min(text.size(), kMaxDeflateSlice);
    // The ZIP checksum covers the text before compression, so it is taken from the slice here
    // rather than from the output.
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(text.data()), slice));
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_->avail_in = static_cast<uInt>(slice);
    if (auto drained = drain(Z_NO_FLUSH); !drained) return drained;
    text.remove_prefix(slice);
  }
  return util::ok();
}

// Has to succeed before add_record() and finish(). `count` goes out ahead of the records, so the
// caller must know it beforehand.
util::Result<void> LogExportWriter::begin(uint64_t count, std::string_view exported_at, int64_t limit) {
  zs_ = std::make_unique<z_stream>();
  // Raw deflate (negative window bits): the ZIP entry carries its own header and CRC.
  if (deflateInit2(zs_.get(), options_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return util::make_error("压缩导出内容失败: deflate init");
  }
  // Set only after a successful init, so the destructor never ends a stream that was not started.
  deflating_ = true;
  std::string header;
  put32(header, 0x04034b50);
  put16(header, kVersionDeflate);
  put16(header, kFlagDataDescriptor);
  put16(header, kMethodDeflate);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);  // CRC and sizes follow the data
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<uint16_t>(kEntryName.size()));
  put16(header, 0);
  header += kEntryName;
  if (auto wrote = write_raw(header); !wrote) return wrote;
  // Keys in ascending order, as every generic reply: count, exportedAt, limit, records.
  return deflate_text(fmt::format(R"({{"count":{},"exportedAt":{},"limit":{},"records":[)", count,
                                  util::dump_json(util::Json(std::string(exported_at))), limit));
}

util::Result<void> LogExportWriter::add_record(const util::Json& record) {
  // The comma goes before each record but the first, so no trailing comma has to be taken back at
  // the end.
  if (records_++ > 0) {
    if (auto r = deflate_text(","); !r) return r;
  }
  return deflate_text(util::dump_json(record));
}

// The steps depend on each other: close the JSON, flush the compressor, and only then write the
// tail, since its CRC and sizes are final only at that point.
util::Result<ExportArchive> LogExportWriter::finish() {
  if (auto r = deflate_text("]}"); !r) return std::move(r).error();
  zs_->next_in = nullptr;
  zs_->avail_in = 0;
  if (auto r = drain(Z_FINISH); !r) return std::move(r).error();
  deflateEnd(zs_.get());
  // Keeps the destructor from ending the stream a second time and makes any later add_record()
  // fail.
  deflating_ = false;

  const bool zip64 = options_.force_zip64 || uncompressed_ >= kZip32Max || compressed_ >= kZip32Max;
  std::string tail;
  put32(tail, 0x08074b50);
  put32(tail, crc_);
  if (zip64) {
    // The descriptor gives the compressed size first; the ZIP64 extra field further down has them
    // the other way round.
    put64(tail, compressed_);
    put64(tail, uncompressed_);
  } else {
    put32(tail, static_cast<uint32_t>(compressed_));
    put32(tail, static_cast<uint32_t>(uncompressed_));
  }

  // The directory follows the descriptor, which is still in `tail` and not yet counted in
  // written_: 16 bytes, or 24 with 64-bit sizes.
  const uint64_t directory_offset = written_ + tail.size();
  const size_t directory_start = tail.size();
  const uint16_t version = zip64 ? kVersionZip64 : kVersionDeflate;
  put32(tail, 0x02014b50);
  put16(tail, kMadeByUnix | version);
  put16(tail, version);
  put16(tail, kFlagDataDescriptor);
  put16(tail, kMethodDeflate);
  put16(tail, kDosTime);
  put16(tail, kDosDate);
  put32(tail, crc_);
  put32(tail, zip32(compressed_, zip64));
  put32(tail, zip32(uncompressed_, zip64));
  put16(tail, static_cast<uint16_t>(kEntryName.size()));
  // Two bytes of id, two of length and two 8-byte sizes make 20. The length field inside the extra
  // counts only the sizes, 16.
  put16(tail, zip64 ? 20 : 0);  // extra field length
  put16(tail, 0);               // comment length
  put16(tail, 0);               // disk number
  put16(tail, 0);               // internal attributes
  put32(tail, kUnixRegularFile0644);
  put32(tail, 0);  // the local header is at the start
  tail += kEntryName;
  if (zip64) {
    put16(tail, 0x0001);
    put16(tail, 16);
    put64(tail, uncompressed_);
    put64(tail, compressed_);
  }
  const uint64_t directory_size = tail.size() - directory_start;

  // The offset can pass the limit while both sizes fit: it is the compressed size plus 39 bytes of
  // local header and name and 16 of descriptor. With 0xFFFFFFF0 compressed bytes the end records
  // are needed although the entry is not ZIP64.
  const bool zip64_end = zip64 || directory_offset >= kZip32Max;
  if (zip64_end) {
    const uint64_t record_offset = directory_offset + directory_size;
    put32(tail, 0x06064b50);
    // The record is 56 bytes long; its signature and this field, 12 bytes, are not counted.
    put64(tail, 44);  // size of the rest of this record
    put16(tail, kMadeByUnix | kVersionZip64);
    put16(tail, kVersionZip64);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, 1);
    put64(tail, 1);
    put64(tail, directory_size);
    put64(tail, directory_offset);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    // Lets a reader working back from the end of the file find the ZIP64 record.
    put64(tail, record_offset);
    put32(tail, 1);
  }
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 1);
  put16(tail, 1);
  put32(tail, static_cast<uint32_t>(directory_size));
  // Depends on the offset alone: a ZIP64 entry whose directory starts below the limit still gets
  // its real offset here.
  put32(tail, zip32(directory_offset, directory_offset >= kZip32Max));
  put16(tail, 0);
  if (auto wrote = write_raw(tail); !wrote) return std::move(wrote).error();

  // Without the rewind, the first read_chunk() would start at the end and return nothing.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return util::make_error("读取导出文件失败: {}", std::strerror(errno));
  ExportArchive archive(fd_, written_);
  // The archive owns the descriptor from here on, so the writer's destructor must not close it.
  fd_ = -1;
  return archive;
}

}  // namespace admin
