// Helpers shared by the stream tests: fixture files beside the tests, golden comparison, and
// a normaliser for the values the clock decides (generated ids, creation times).
#pragma once

#include "support/golden_file.h"
#include "support/temp_home.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stream_test {

std::filesystem::path fixture_dir(std::string_view sub);
using test_support::read_file;
// Fixture inputs (*.sse) of a folder, sorted by name.
std::vector<std::filesystem::path> fixture_inputs(std::string_view sub);

// Replaces generated id suffixes (hex nanoseconds within a day of now) with "GEN" and
// `"created":` and `"created_at":` values within a day of now with "NOW".
std::string normalize_generated(std::string_view text);

using test_support::check_golden;

std::string join(const std::vector<std::string>& parts);

}  // namespace stream_test
