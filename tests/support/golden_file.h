// Golden files: compares a produced text with the file that holds the expected bytes, or
// rewrites the file when QORA_UPDATE_GOLDEN=1 is in the environment.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// Empty on a match (or after rewriting); otherwise the file name, the first differing byte
// and the text around it on both sides.
std::string check_golden(const std::filesystem::path& golden, const std::string& actual);

}  // namespace testkit
