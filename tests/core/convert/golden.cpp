// File helpers of the converter golden tests.
#include "golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace convert_test {

std::filesystem::path fixture_dir(std::string_view sub) {
  return std::filesystem::path(QORA_TEST_DATA_DIR) / "fixtures" / std::string(sub);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::filesystem::path> fixture_inputs(std::string_view sub) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir(sub), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.ends_with(".in.json")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::filesystem::path golden_path(const std::filesystem::path& input, std::string_view suffix) {
  std::string name = input.filename().string();
  name.resize(name.size() - std::string_view(".in.json").size());
  return input.parent_path() / (name + "." + std::string(suffix) + ".json");
}

std::string check_golden(const std::filesystem::path& golden, const std::string& actual) {
  const char* update = std::getenv("QORA_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream out(golden, std::ios::binary | std::ios::trunc);
    out << actual;
    return {};
  }
  if (!std::filesystem::exists(golden)) return "missing golden file " + golden.string();
  std::string expected = read_file(golden);
  if (expected == actual) return {};
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  size_t from = at > 120 ? at - 120 : 0;
  return golden.filename().string() + " differs at byte " + std::to_string(at) +
         "\nexpected: ..." + expected.substr(from, 300) + "\nactual:   ..." +
         actual.substr(from, 300);
}

}  // namespace convert_test
