#include <gtest/gtest.h>

#include "util/logging.h"

namespace {

using spdlog::level::level_enum;

TEST(LogFilter, DefaultEnablesServerAndHttpAtInfoOnly) {
  auto filter = util::parse_log_filter(util::kDefaultLogFilter);
  EXPECT_EQ(filter.level_for("qora_server"), level_enum::info);
  EXPECT_EQ(filter.level_for("qora_http"), level_enum::info);
  EXPECT_EQ(filter.level_for("qora_core"), level_enum::off);
}

TEST(LogFilter, BareLevelAppliesEverywhereAndTargetsOverride) {
  auto filter = util::parse_log_filter("debug");
  EXPECT_EQ(filter.level_for("qora_core"), level_enum::debug);
  EXPECT_EQ(filter.level_for("anything"), level_enum::debug);

  auto mixed = util::parse_log_filter("warn, qora_http=trace,qora_http::h2=error");
  EXPECT_EQ(mixed.level_for("qora_server"), level_enum::warn);
  EXPECT_EQ(mixed.level_for("qora_http"), level_enum::trace);
  EXPECT_EQ(mixed.level_for("qora_http::h2"), level_enum::err);
  EXPECT_EQ(mixed.level_for("qora_httpx"), level_enum::warn);
}

TEST(LogFilter, UnparsableDirectivesAreSkippedWithANote) {
  std::vector<std::string> notes;
  auto filter = util::parse_log_filter("bogus,qora_server=loud,qora_http=debug", &notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("bogus"), std::string::npos);
  EXPECT_EQ(filter.directives.size(), 1u);
  EXPECT_EQ(filter.level_for("qora_http"), level_enum::debug);
  EXPECT_EQ(filter.level_for("qora_server"), level_enum::off);
}

}  // namespace
