// Helpers for the configuration tests: the shared filesystem and environment scaffolding, and
// the fixtures beside these tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace config_test {

using test_support::read_file;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

inline std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(QORA_TEST_DATA_DIR) / "fixtures" / name);
}

}  // namespace config_test
