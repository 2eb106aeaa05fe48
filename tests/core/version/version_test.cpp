// Semantic versions, release channels, registry URLs and the version-check reply.
#include <gtest/gtest.h>

#include "core/version/semver.h"
#include "core/version/version_check.h"

namespace {

TEST(SemVer, ParsesStrictly) {
  // Numbers may exceed 64 bits. Leading zeros are fine in build metadata ("001") and in
  // identifiers with letters ("0A").
  for (const char* ok : {"0.8.26", "1.2.0-beta.3", "1.0.0-alpha+001", "10.20.30-rc.1+build.5",
                         "99999999999999999999.0.0", "1.0.0-0A.is.legal"}) {
    EXPECT_TRUE(version::parse_semver(ok)) << ok;
  }
  // "1.2.3-01" fails because a purely numeric pre-release identifier may not start with zero. A
  // leading "v" is refused here too, so callers that accept one must strip it first.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "v1.2.3", " 1.2.3", "1.2.3.4", "a.b.c", "1.2.3-é"}) {
    EXPECT_FALSE(version::parse_semver(bad)) << bad;
  }
}

TEST(SemVer, PrecedenceChain) {
  // Each ranks strictly below the next.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.0+build.1",    "1.0.0+build.2", "1.0.1",            "1.10.0",
                         "99999999999999999999.0.0"};
  // Numeric identifiers compare as numbers (beta.2 before beta.11) and rank below words (alpha.1
  // before alpha.beta). Build metadata takes part in this order as well, although the SemVer
  // standard ignores it, so 1.0.0+build.1 ranks above 1.0.0.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = version::parse_semver(chain[i]);
    auto b = version::parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
    EXPECT_TRUE(version::compare_semver(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
    // The reverse comparison shows that the order is antisymmetric.
    EXPECT_TRUE(version::compare_semver(*b, *a) > 0);
  }
}

TEST(VersionCheck, ChannelUrlAndUpdateTable) {
  EXPECT_EQ(version::release_channel("0.8.26"), "latest");
  EXPECT_EQ(version::release_channel("1.2.0-beta.3"), "beta");
  // Outer spaces and repeated leading "v"s are dropped before parsing.
  EXPECT_EQ(version::release_channel(" vv1.2.0-rc "), "rc");
  // Channel names are case-sensitive; an unknown one, like an unparsable version, counts as
  // "latest".
  EXPECT_EQ(version::release_channel("1.2.0-Beta"), "latest");
  EXPECT_EQ(version::release_channel("bogus"), "latest");
  // The slash within the package name is escaped so that the name stays one path segment; trailing
  // slashes of the base go.
  EXPECT_EQ(version::registry_package_url("http://r//", "@qora/gateway"), "http://r/%40qora%2Fgateway");

  // Two versions that parse are compared by precedence, so an older or pre-release "latest" is no
  // update. If one does not parse, such as "bare", any difference in the text counts as an update.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.8.26", "0.8.26", false}, {"0.8.26", "0.8.27", true},  {"0.8.26", "0.8.26-rc.1", false},
      {"0.8.26", "v0.8.26", false}, {"0.8.26", "bare", true},   {"0.8.26", "0.8.25", false},
      {"bare", "bare", false},
  };
  for (const auto& [running, latest, expected] : cases) {
    EXPECT_EQ(version::update_available(running, latest), expected) << running << " vs " << latest;
  }
}

TEST(VersionCheck, ReplyFromTheRegistryDocument) {
  // Folds success and failure into one string, so a case can compare the whole reply, key order
  // included, or the error text.
  auto reply = [](const char* doc, const char* running = "0.8.26") {
    auto r = version::version_check_reply(doc, running, "@qora/gateway", "https://pkg.test/");
    return r ? util::dump_json(*r) : "ERR " + r.error().message;
  };
  EXPECT_EQ(reply(R"({"dist-tags":{"latest":"0.8.27","beta":"0.9.0-beta.1"},"time":{"0.8.27":"2025-01-02T03:04:05.000Z"}})"),
            R"({"currentVersion":"0.8.26","latestVersion":"0.8.27","channel":"latest","updateAvailable":true,)"
            R"("packageName":"@qora/gateway","releaseUrl":"https://pkg.test/@qora/gateway","publishedAt":"2025-01-02T03:04:05.000Z"})");
  // A channel without its own tag falls back to "latest"; no time entry gives null.
  EXPECT_EQ(reply(R"({"dist-tags":{"latest":"1.2.0"},"time":null})", "1.2.0-beta.3"),
            R"({"currentVersion":"1.2.0-beta.3","latestVersion":"1.2.0","channel":"beta","updateAvailable":true,)"
            R"("packageName":"@qora/gateway","releaseUrl":"https://pkg.test/@qora/gateway","publishedAt":null})");
  // An empty dist-tags object is a well-formed reply without the tag, so it gets its own error. A
  // missing dist-tags, a tag that is not a string and text that is not JSON all count as an
  // invalid response; only the prefix is compared there, as the detail after it varies.
  EXPECT_EQ(reply(R"({"dist-tags":{}})"), "ERR npm dist-tag not found for channel latest");
  EXPECT_TRUE(reply(R"({"name":"x"})").starts_with("ERR invalid npm registry response: "));
  EXPECT_TRUE(reply(R"({"dist-tags":{"latest":1}})").starts_with("ERR invalid npm registry response: "));
  EXPECT_TRUE(reply("<html>").starts_with("ERR invalid npm registry response: "));
}

}  // namespace
