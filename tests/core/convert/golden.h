// Golden fixtures of the converters: each folder under fixtures/ holds inputs named
// <case>.in.json and, for every converter run on that folder, the expected output
// <case>.<converter>.json, pretty-printed with two spaces and compared byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace convert_test {

std::filesystem::path fixture_dir(std::string_view sub);
std::string read_file(const std::filesystem::path& path);
// Inputs (*.in.json) of a fixture folder, sorted by name.
std::vector<std::filesystem::path> fixture_inputs(std::string_view sub);
// The golden file of `input` for the converter `suffix`.
std::filesystem::path golden_path(const std::filesystem::path& input, std::string_view suffix);

// Compares `actual` with the golden file; with QORA_UPDATE_GOLDEN=1 in the environment the
// golden file is (re)written instead. Returns an empty text on success, else a diff summary.
std::string check_golden(const std::filesystem::path& golden, const std::string& actual);

}  // namespace convert_test
