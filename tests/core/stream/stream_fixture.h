// Helpers shared by the stream tests: fixture files beside the tests, golden comparison, and
// the fixed clock and ids every translation and collapse here runs with, so their outputs are
// the same bytes on every run.
#pragma once

#include "support/golden_file.h"
#include "support/files.h"

#include "core/stream/stamps.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stream_test {

std::filesystem::path fixture_dir(std::string_view sub);
using testkit::read_file;
// Fixture inputs (*.sse) of a folder, sorted by name.
std::vector<std::filesystem::path> fixture_inputs(std::string_view sub);

// A stopped clock and an id source giving one suffix (the hex nanoseconds of that instant).
stream::Stamps fixed_stamps();

using testkit::check_golden;

std::string join(const std::vector<std::string>& parts);

// One SSE data frame holding `json`.
inline std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// The same for a std::string and a C string: without these, a call with a std::string finds
// std::data through the argument's namespace, and that template (which returns the string's
// bytes) is the better match.
inline std::string data(const std::string& json) { return data(std::string_view(json)); }
inline std::string data(const char* json) { return data(std::string_view(json)); }

}  // namespace stream_test
