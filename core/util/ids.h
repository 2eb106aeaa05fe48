// Generated identifiers: the current UTC time in nanoseconds as lowercase hex behind a prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Lowercase hex of `ns` without leading zeros; "0" when `ns` is negative (the count does not
// fit a signed 64-bit number).
std::string id_suffix_from_ns(int64_t ns);
// The suffix for the current time. Two calls in the same nanosecond give the same text.
std::string generated_id_suffix();

}  // namespace util
