// Time-based identifiers.
#include "core/util/ids.h"

#include <chrono>

#include <fmt/format.h>

namespace util {

std::string id_suffix_from_ns(int64_t ns) {
  if (ns < 0) return "0";
  return fmt::format("{:x}", static_cast<uint64_t>(ns));
}

std::string generated_id_suffix() {
  using namespace std::chrono;
  // system_clock counts nanoseconds in a signed 64-bit number on this platform, so any time
  // it can hold fits; a time before the epoch reads as negative and gives "0".
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return id_suffix_from_ns(static_cast<int64_t>(ns));
}

}  // namespace util
