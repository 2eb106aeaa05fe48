// Private folders for tests that touch the filesystem: a fresh temporary folder removed with
// its owner, a temporary QORA_HOME so no test ever writes into the user's real home folder,
// and a scoped change of the working directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/env.h"

namespace testkit {

class TempDir {
 public:
  // A new folder "<tmp>/qora-<tag>-XXXXXX"; throws when none can be made.
  explicit TempDir(std::string_view tag = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("qora-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// QORA_HOME pointed at `home` (not yet created) inside a fresh temporary folder.
class TempHome {
 public:
  TempHome() : home_(tmp_.path() / "home"), env_("QORA_HOME", home_.string()) {}
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::filesystem::path home_;
  ScopedEnv env_;
};

}  // namespace testkit
