// Export filters and the archive written record by record.
#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "core/admin/log_export.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Prints an absent list as "none" and an empty one as "", so a filter that is not set cannot pass
// for one that matches no key.
std::string ids(const std::optional<std::vector<int64_t>>& list) {
  if (!list) return "none";
  std::string out;
  for (int64_t id : *list) out += std::to_string(id) + ",";
  return out;
}

TEST(LogExportFilters, KeyIdsFromValuesAndTexts) {
  // Only positive integers that fit 64 bits count, and when nothing usable is left the result is
  // no filter, not an empty one. A text is split at commas and its parts are trimmed: " 3,
  // 4,x,-1,0" gives 3 and 4. Strings inside an array are not trimmed, so " 9" is dropped, while
  // "+4" is read as 4.
  const std::pair<const char*, const char*> values[] = {
      {"7", "7,"},         {"0", "none"},          {"-3", "none"},      {"7.0", "none"},
      {"1e3", "none"},     {"9223372036854775808", "none"},             {R"(" 3, 4,x,-1,0")", "3,4,"},
      {R"("x")", "none"},  {R"([7, "8", " 9", 0, 2.5, "+4", null])", "7,8,4,"},
      {"[]", "none"},      {"null", "none"},       {"true", "none"},    {R"({"a":1})", "none"},
  };
  for (const auto& [json, expected] : values) {
    EXPECT_EQ(ids(admin::value_to_api_key_ids(util::Json::parse(json))), expected) << json;
  }
  EXPECT_EQ(ids(admin::text_to_api_key_ids("3, 4,x,-1,0")), "3,4,");
  EXPECT_EQ(ids(admin::text_to_api_key_ids("")), "none");
  // Colons and the dot of the timestamp become hyphens; the plus sign stays.
  EXPECT_EQ(admin::log_export_file_name("2025-06-01T08:09:10.123456+00:00"),
            "qora-logs-2025-06-01T08-09-10-123456+00-00.zip");
}

// Each test writes into its own empty temporary folder.
class TempDir : public ::testing::Test {
 protected:
  testkit::TempDir tmp_{"export-test"};
  // Refers into tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::filesystem::path& dir_ = tmp_.path();
};

// The one entry of an archive: its name, DOS date and time, and content.
struct Entry {
  std::string name;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  std::string content;
  zip_int64_t entries = 0;
};

Entry read_archive(const std::string& bytes) {
  Entry out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which still belongs to the caller and must outlive
  // the open archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  // The expectation above does not stop the function; returning the empty entry avoids using a
  // null archive and lets the caller's checks fail.
  if (archive == nullptr) return out;
  out.entries = zip_get_num_entries(archive, 0);
  zip_stat_t stat;
  zip_stat_index(archive, 0, 0, &stat);
  out.name = stat.name;
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  zip_file_t* file = zip_fopen_index(archive, 0, 0);
  out.content.resize(stat.size);
  zip_fread(file, out.content.data(), stat.size);
  zip_fclose(file);
  // libzip reads the entry's DOS date and time as local time; turn it back.
  time_t mtime = stat.mtime;
  struct tm local {};
  localtime_r(&mtime, &local);
  // A DOS date packs the years since 1980, the month and the day into 7, 4 and 5 bits. tm_year
  // counts from 1900, hence the 80, and tm_mon from 0, hence the 1.
  out.dos_date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // DOS time has only 5 bits for the seconds, so it counts them in steps of two.
  out.dos_time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  zip_close(archive);
  return out;
}

TEST_F(TempDir, ArchiveHoldsOneDeflatedEntryDatedAtTheZipEpoch) {
  auto writer = admin::LogExportWriter::create(dir_);
  ASSERT_TRUE(writer) << writer.error().full_text();
  // The record count is given up front because it stands before the records in the JSON; the two
  // records added below match it.
  ASSERT_TRUE(writer->begin(2, "2025-06-01T08:09:10.123+00:00", 1000));
  ASSERT_TRUE(writer->add_record(util::Json{{"id", 2}, {"payload", nullptr}, {"model", "m"}}));
  // A long run of one letter shrinks to very little, so the size check below would fail for an
  // entry that was merely stored.
  ASSERT_TRUE(writer->add_record(util::Json{{"id", 1}, {"text", std::string(200000, 'x')}}));
  auto archive = writer->finish();
  ASSERT_TRUE(archive) << archive.error().full_text();
  // The archive file never has a name on disk, and only its owner may read it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // With no name on disk the file can only be examined through its descriptor; a link count of 0
  // confirms that no folder refers to it.
  struct stat info {};
  ASSERT_EQ(::fstat(archive->fd(), &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto bytes = archive->read_all();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), archive->size());
  EXPECT_LT(bytes->size(), 10000u);  // deflated

  Entry entry = read_archive(*bytes);
  EXPECT_EQ(entry.entries, 1);
  EXPECT_EQ(entry.name, "logs.json");
  // 1 January 1980: year offset 0, month 1, day 1, which makes 33.
  EXPECT_EQ(entry.dos_date, (1 << 5) | 1);
  EXPECT_EQ(entry.dos_time, 0);
  // Records keep the order in which they were added, while the members of each are sorted by name:
  // "model" comes before "payload" although it was given last. Null members are written out.
  EXPECT_EQ(entry.content, R"({"count":2,"exportedAt":"2025-06-01T08:09:10.123+00:00","limit":1000,"records":[)"
                           R"({"id":2,"model":"m","payload":null},{"id":1,"text":")" +
                               std::string(200000, 'x') + R"("}]})");
}

TEST_F(TempDir, EmptyExportAndAbandonedWriterLeaveNothingBehind) {
  {
    auto writer = admin::LogExportWriter::create(dir_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->begin(0, "t", 1));
    auto archive = writer->finish();
    ASSERT_TRUE(archive);
    auto bytes = archive->read_all();
    ASSERT_TRUE(bytes);
    // An export without records is still a complete JSON document with an empty array.
    EXPECT_EQ(read_archive(*bytes).content, R"({"count":0,"exportedAt":"t","limit":1,"records":[]})");
  }
  {
    auto writer = admin::LogExportWriter::create(dir_);
    ASSERT_TRUE(writer);
    // The writer goes out of scope with one record announced, none added and finish never called;
    // the check below shows that it leaves no file.
    ASSERT_TRUE(writer->begin(1, "t", 1));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // A missing folder is a failure; it is not created.
  EXPECT_FALSE(admin::LogExportWriter::create(dir_ / "missing"));
}

// A large entry needs the ZIP64 fields; the same layout is forced here on a small one, and
// both libzip and unzip must read it back unchanged.
TEST_F(TempDir, Zip64LayoutReadsBack) {
  auto writer = admin::LogExportWriter::create(dir_, {.force_zip64 = true});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->begin(1, "t", 5));
  ASSERT_TRUE(writer->add_record(util::Json{{"id", 1}, {"body", std::string(70000, 'y')}}));
  auto archive = writer->finish();
  ASSERT_TRUE(archive) << archive.error().full_text();
  auto bytes = archive->read_all();
  ASSERT_TRUE(bytes);
  const std::string expected = R"({"count":1,"exportedAt":"t","limit":5,"records":[{"body":")" +
                               std::string(70000, 'y') + R"(","id":1}]})";
  Entry entry = read_archive(*bytes);
  EXPECT_EQ(entry.entries, 1);
  EXPECT_EQ(entry.content, expected);
  // The ZIP64 end-of-directory locator is present.
  EXPECT_NE(bytes->find(std::string("PK\x06\x07", 4)), std::string::npos);

  // The unzip program needs a path, so the nameless archive's bytes are copied to a file in the
  // temporary folder.
  const auto file = dir_ / "check.zip";
  testkit::write_file(file, *bytes);
  FILE* pipe = ::popen(("unzip -p '" + file.string() + "' logs.json").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string content;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) content.append(buffer, n);
  // pclose returns the exit status of the command, so 0 means unzip itself found no fault. The
  // output has been read to its end before, so unzip is not cut off while writing.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(content, expected);
}

}  // namespace
