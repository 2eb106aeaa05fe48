/*
 * Compares a produced text with a stored file byte by byte, or overwrites that file in update
 * mode; an empty result means success, any other text is the failure message.
 */
#include "support/golden_file.h"

#include <cstdlib>
#include <string_view>

#include "support/files.h"

namespace testkit {

std::string check_golden(const std::filesystem::path& golden, const std::string& actual) {
  const char* update = std::getenv("QORA_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    write_file(golden, actual);
    return {};
  }
  if (!std::filesystem::exists(golden)) return "missing golden file " + golden.string();
  std::string expected = read_file(golden);
  if (expected == actual) return {};
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Context starts 120 bytes before the difference, so 500 gives 380; at 50 it starts at 0,
  // because the unsigned subtraction would wrap.
  size_t from = at > 120 ? at - 120 : 0;
  return golden.filename().string() + " differs at byte " + std::to_string(at) +
         "\nexpected: ..." + expected.substr(from, 300) + "\nactual:   ..." +
         actual.substr(from, 300);
}

}  // namespace testkit
