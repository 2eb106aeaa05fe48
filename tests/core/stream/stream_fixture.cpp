// Fixture helpers for the stream tests.
#include "stream_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/util/time.h"

namespace stream_test {

std::filesystem::path fixture_dir(std::string_view sub) {
  return std::filesystem::path(QORA_TEST_DATA_DIR) / "fixtures" / std::string(sub);
}

std::vector<std::filesystem::path> fixture_inputs(std::string_view sub) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir(sub))) {
    if (entry.path().extension() == ".sse") inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_generated(std::string_view text) {
  constexpr int64_t kDayNs = 86'400'000'000'000;
  const int64_t now_ns = util::now_ns();
  const int64_t now_s = now_ns / 1'000'000'000;
  static constexpr std::string_view kPrefixes[] = {"msg_", "resp_", "out_", "call_",
                                                   "rs_",  "chatcmpl_", "fc_"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::string_view prefix : kPrefixes) {
      if (text.compare(i, prefix.size(), prefix) != 0) continue;
      size_t j = i + prefix.size();
      size_t k = j;
      while (k < text.size() && is_hex(text[k])) ++k;
      if (k - j >= 15 && k - j <= 16 && (k == text.size() || !std::isalnum(static_cast<unsigned char>(text[k])))) {
        int64_t value = static_cast<int64_t>(std::stoull(std::string(text.substr(j, k - j)), nullptr, 16));
        if (value > now_ns - kDayNs && value < now_ns + kDayNs) {
          out.append(prefix).append("GEN");
          i = k;
          replaced = true;
        }
      }
      break;
    }
    if (replaced) continue;
    static constexpr std::string_view kCreatedKeys[] = {"\"created\":", "\"created_at\":"};
    bool now = false;
    for (std::string_view key : kCreatedKeys) {
      if (text.compare(i, key.size(), key) != 0) continue;
      size_t j = i + key.size();
      size_t k = j;
      while (k < text.size() && is_digit(text[k])) ++k;
      if (k > j && k - j < 19) {
        int64_t value = std::stoll(std::string(text.substr(j, k - j)));
        if (value > now_s - 86'400 && value < now_s + 86'400) {
          out.append(key).append("\"NOW\"");
          i = k;
          now = true;
        }
      }
      break;
    }
    if (now) continue;
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

}  // namespace stream_test
