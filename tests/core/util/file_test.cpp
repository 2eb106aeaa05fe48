// Whole-file reads and private writes on a real temporary folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "core/util/file.h"

namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permissions. If stat fails, the zeroed struct
// makes this return 0 after the failed check.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(PrivateFile, WritesWholeBytesOwnerOnly) {
  testkit::TempDir tmp;
  const fs::path path = tmp.path() / "secret";
  // The explicit length 4 keeps the zero byte; without it the string would end after "a".
  const std::string bytes = std::string("a\0b\xff", 4) + std::string(100000, 'x');
  ASSERT_TRUE(util::write_private_file(path, bytes));
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = util::read_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);

  // An existing, wider file is truncated and narrowed.
  ::chmod(path.c_str(), 0644);
  // The file shrinks from 100004 bytes to 5, so any leftover tail would show in the read below.
  ASSERT_TRUE(util::write_private_file(path, "short"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*util::read_file(path), "short");
}

TEST(PrivateFile, FailuresCarryTheSystemText) {
  testkit::TempDir tmp;
  auto missing = util::read_file(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // The target is the folder itself, so opening it for writing fails.
  auto folder = util::write_private_file(tmp.path(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(folder.error().causes.empty());
}

}  // namespace
