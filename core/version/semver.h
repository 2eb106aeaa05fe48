// Strict Semantic Versioning 2.0.0: parsing and precedence, with build metadata compared last
// so that two different texts never rank equal by accident.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

struct SemVer {
  std::string major, minor, patch;       // digits, no leading zero (any length)
  std::vector<std::string> prerelease;   // dot-separated identifiers
  std::vector<std::string> build;        // dot-separated identifiers

  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly; no leading "v", no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch numerically, then pre-release (none ranks above any), then
// build metadata as a tie-breaker (none lowest; identifiers compared like pre-release ones).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// Removes every leading 'v'.
std::string_view strip_leading_v(std::string_view text);

}  // namespace version
