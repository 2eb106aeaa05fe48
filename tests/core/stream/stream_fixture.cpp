// Fixture helpers for the stream tests.
#include "stream_fixture.h"

namespace stream_test {

std::filesystem::path fixture_dir(std::string_view sub) { return testkit::fixture_path("fixtures") / std::string(sub); }

std::vector<std::filesystem::path> fixture_inputs(std::string_view sub) {
  return testkit::files_ending(fixture_dir(sub), ".sse");
}

stream::Stamps fixed_stamps() {
  // Static because the returned Stamps takes their addresses, which must stay valid after this
  // call; all callers share this one pair.
  static const convert::FixedClock clock(1765500000);
  static const stream::FixedIds ids("188050e55ef3c000");
  return stream::Stamps{&clock, &ids};
}

// Adds no separator, since frames carry their own blank line and golden comparisons are byte for
// byte; no parts give an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

}  // namespace stream_test
