// Reading and writing whole files in tests, and the fixtures that live beside a test: every
// test program is built with QORA_TEST_DATA_DIR naming its own folder under tests/, so
// `read_fixture("fixtures/x.json")` reads tests/<area>/<module>/fixtures/x.json wherever the
// test runs from.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file with `text`, creating its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The files of `dir` whose names end in `suffix` (".sse", ".in.json"), sorted by name; none
// when the folder is missing.
inline std::vector<std::filesystem::path> files_ending(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

#ifdef QORA_TEST_DATA_DIR
// A path relative to the folder of the running test's sources.
inline std::filesystem::path fixture_path(std::string_view relative) {
  return std::filesystem::path(QORA_TEST_DATA_DIR) / std::string(relative);
}

inline std::string read_fixture(std::string_view relative) { return read_file(fixture_path(relative)); }
#endif

}  // namespace testkit
