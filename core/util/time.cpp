// Clock readings and date/time formatting without a time-zone database.
#include "core/util/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace util {

// Reads the system clock and converts between epoch counts and civil dates by integer arithmetic
// alone, always in UTC. Formatting runs from a count through split_ns or split_ms into Parts,
// which the text functions then print. Parsing runs the other way, from digits through
// days_from_civil to milliseconds. No state is shared, and counts before 1970 are rounded down so
// that the time of day stays non-negative.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Howard Hinnant's civil-date algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down: year -1 gives era -1 and yoe 399, so
  // yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* year, unsigned* month, unsigned* day) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives 146096 -
  // 100 + 4 - 1 = 145999 and year 399; without the last term it would give 400, one past the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2);
  *month = m;
  *day = d;
}

namespace {

struct Parts {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999'999'999
  unsigned weekday;  // 0 = Sunday
};

Parts split_ns(int64_t ns) {
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder borrows one second. For -1 ns this
  // gives 999'999'999 ns of second -1, and the day step below then yields 1969-12-31 23:59:59.
  if (frac < 0) { frac += 1'000'000'000; --secs; }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) { rem += 86400; --days; }
  Parts p{};
  civil_from_days(days, &p.year, &p.month, &p.day);
  p.hour = static_cast<unsigned>(rem / 3600);
  p.minute = static_cast<unsigned>(rem % 3600 / 60);
  p.second = static_cast<unsigned>(rem % 60);
  p.nanos = frac;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for days before -4: day -5 gives -1, which becomes 6, a Saturday.
  p.weekday = static_cast<unsigned>(wd < 0 ? wd + 7 : wd);
  return p;
}

Parts split_ms(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) { frac += 1000; --secs; }
  Parts p = split_ns(0);
  // Avoid overflow of ms * 1e6 for far dates: split seconds, then add the fraction.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) { rem += 86400; --days; }
  civil_from_days(days, &p.year, &p.month, &p.day);
  p.hour = static_cast<unsigned>(rem / 3600);
  p.minute = static_cast<unsigned>(rem % 3600 / 60);
  p.second = static_cast<unsigned>(rem % 60);
  // The fraction is 0..999 here, so rfc3339 prints either no fraction or exactly three digits for
  // a millisecond input.
  p.nanos = frac * 1'000'000;
  int64_t wd = (days + 4) % 7;
  p.weekday = static_cast<unsigned>(wd < 0 ? wd + 7 : wd);
  return p;
}

std::string rfc3339(const Parts& p) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day,
                                p.hour, p.minute, p.second);
  if (p.nanos != 0) {
    if (p.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", p.nanos / 1'000'000);
    else if (p.nanos % 1000 == 0) out += fmt::format(".{:06}", p.nanos / 1000);
    else out += fmt::format(".{:09}", p.nanos);
  }
  out += "+00:00";
  return out;
}

// Accepts digits only, no sign or space, and leaves *out untouched on failure. The bounds check
// comes first, so callers may pass a position near the end of the text.
bool read_digits(std::string_view s, size_t pos, size_t count, int64_t* out) {
  if (pos + count > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string rfc3339_from_ns(int64_t ns) { return rfc3339(split_ns(ns)); }
std::string rfc3339_from_ms(int64_t ms) { return rfc3339(split_ms(ms)); }

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  // The order matters: the size test must run before s[4] and the later fixed positions are read.
  // Twenty is the 19 characters of date and time plus at least one for the zone.
  if (!read_digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, &mo) ||
      s[7] != '-' || !read_digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, &h) || s[13] != ':' || !read_digits(s, 14, 2, &mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The scale runs 100, 10, 1, then 0, so further digits are read but dropped: ".5" gives 500
    // and ".1239" gives 123.
    int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is mandatory, so a text that ends right after its fraction is rejected.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!read_digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, &om)) {
      return std::nullopt;
    }
    offset_min = oh * 60 + om;
    if (s[pos] == '-') offset_min = -offset_min;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is local time minus UTC, hence subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60;
  return secs * 1000 + millis;
}

std::string rfc2822_from_ms(int64_t ms) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Parts p = split_ms(ms);
  // The day of the month is not padded, so the fifth prints as "5", while the year and the time
  // fields are.
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[p.weekday], p.day,
                     kMonths[p.month - 1], p.year, p.hour, p.minute, p.second);
}

std::string utc_date_from_ms(int64_t ms) {
  Parts p = split_ms(ms);
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

}  // namespace util
