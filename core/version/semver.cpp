// Semantic version parsing and precedence.
#include "core/version/semver.h"

namespace version {

namespace {

// Splits a version text into three numbers and two identifier lists, and ranks two such results.
// The numbers stay digit strings, so their length is not bound by an integer type. The comparison
// relies on the parser having refused leading zeros, so a SemVer filled in by hand must keep that
// rule.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0" passes, while "01" and the empty text fail.
bool valid_numeric(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool valid_identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The loop checks at least one identifier, so empty text, as after the dash in "1.0.0-", is
// refused. A successful result therefore never is an empty list, and an empty list in SemVer means
// the part was absent. "01" is refused in a pre-release but kept in a build.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool prerelease) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_identifier_chars(id)) return std::nullopt;
    if (prerelease && all_digits(id) && !valid_numeric(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric texts without leading zeros: longer is larger, else byte order.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // "9" is below "10" because it is shorter; byte order alone would reverse them.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = all_digits(a[i]);
    const bool b_num = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_num && b_num) {
      // Build identifiers may carry leading zeros; compare them without.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
      };
      order = compare_numeric(strip(a[i]), strip(b[i]));
      // Equal values with different zeros must not tie: "01" ranks above "1".
      if (order == 0) order = a[i].size() <=> b[i].size();
    } else if (a_num != b_num) {
      order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Byte order puts upper case before lower case, and "rc10" before "rc9".
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // When all shared identifiers match, the longer list wins: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build is cut off first because it may contain dashes: in "1.0.0+a-b" the dash does not
  // start a pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-x-y".
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.prerelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  std::string_view major = text.substr(0, dot1);
  std::string_view minor = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view patch = text.substr(dot2 + 1);
  if (!valid_numeric(major) || !valid_numeric(minor) || !valid_numeric(patch)) return std::nullopt;
  version.major = major;
  version.minor = minor;
  version.patch = patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = compare_numeric(a.major, b.major); c != 0) return c;
  if (auto c = compare_numeric(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numeric(a.patch, b.patch); c != 0) return c;
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.prerelease, b.prerelease); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace version
