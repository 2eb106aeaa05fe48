// Clock readings and the date/time texts the gateway writes: RFC 3339 in UTC with "+00:00",
// RFC 2822 and UTC calendar dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

int64_t now_ms();  // UTC milliseconds since the epoch
int64_t now_ns();  // UTC nanoseconds since the epoch

// "2026-12-12T10:24:55+00:00", with a fraction of 3, 6 or 9 digits when it is not zero
// (the shortest of the three that holds it exactly).
std::string rfc3339_from_ns(int64_t ns);
std::string rfc3339_from_ms(int64_t ms);
// Parses an RFC 3339 text with any offset into UTC milliseconds.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);
// "Sat, 12 Dec 2026 10:24:55 +0000"
std::string rfc2822_from_ms(int64_t ms);
// "%Y-%m-%d" of the UTC day holding `ms`.
std::string utc_date_from_ms(int64_t ms);

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian, any year).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) noexcept;

}  // namespace util
