// The log filter: directive parsing, and the filter the process installs from QORA_LOG.
#include <gtest/gtest.h>

#include <thread>

#include "support/env.h"
#include "core/util/logging.h"

namespace {

using spdlog::level::level_enum;
using testkit::ScopedEnv;

// The default filter raises two targets only. Core code has its own target, qora_core, and stays
// silent until a directive or a bare level names it.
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

  // White space around a directive is ignored. Where several directives fit, the longest target
  // wins: qora_http::h2 gets error although qora_http=trace is there as well. A target is not
  // matched as a bare run of letters, so qora_httpx falls through to the plain warn.
  auto mixed = util::parse_log_filter("warn, qora_http=trace,qora_http::h2=error");
  EXPECT_EQ(mixed.level_for("qora_server"), level_enum::warn);
  EXPECT_EQ(mixed.level_for("qora_http"), level_enum::trace);
  EXPECT_EQ(mixed.level_for("qora_http::h2"), level_enum::err);
  EXPECT_EQ(mixed.level_for("qora_httpx"), level_enum::warn);
}

TEST(LogFilter, UnparsableDirectivesAreSkippedWithANote) {
  std::vector<std::string> notes;
  // Both failures are reported, the unknown word and the known target with an unknown level, and
  // neither leaves a directive behind. That is why qora_server ends at off: no bare level is left
  // to cover it.
  auto filter = util::parse_log_filter("bogus,qora_server=loud,qora_http=debug", &notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("bogus"), std::string::npos);
  EXPECT_EQ(filter.directives.size(), 1u);
  EXPECT_EQ(filter.level_for("qora_http"), level_enum::debug);
  EXPECT_EQ(filter.level_for("qora_server"), level_enum::off);
}

// What init_logging() installs for a given QORA_LOG, seen through the loggers themselves, plus
// what it wrote to standard error.
struct Installed {
  level_enum server, http, core;
  std::string notes;
};

// The capture has to start before init_logging(), which writes its notes while it reads the
// variable. A nullopt stands for QORA_LOG being unset. The levels are copied out, so a result
// stays as it was when a later call installs another filter.
Installed install(std::optional<std::string> env) {
  ScopedEnv scoped(util::kLogFilterEnv, std::move(env));
  testing::internal::CaptureStderr();
  util::init_logging();
  std::string notes = testing::internal::GetCapturedStderr();
  return {util::log(util::kServerTarget).level(), util::log(util::kHttpTarget).level(),
          util::log(util::kCoreTarget).level(), notes};
}

TEST(LogFilter, InstalledFromTheEnvironment) {
  auto unset = install(std::nullopt);
  EXPECT_EQ(unset.server, level_enum::info);
  EXPECT_EQ(unset.http, level_enum::info);
  EXPECT_EQ(unset.core, level_enum::off);
  EXPECT_EQ(unset.notes, "");

  auto debug = install("debug");
  EXPECT_EQ(debug.server, level_enum::debug);
  EXPECT_EQ(debug.http, level_enum::debug);
  EXPECT_EQ(debug.core, level_enum::debug);
  EXPECT_EQ(debug.notes, "");

  // Skipped with a note; with nothing usable left, only errors get through.
  auto bogus = install("bogus");
  EXPECT_NE(bogus.notes.find("bogus"), std::string::npos) << bogus.notes;
  EXPECT_EQ(bogus.server, level_enum::err);
  EXPECT_EQ(bogus.core, level_enum::err);

  auto mixed = install("bogus,qora_core=trace");
  EXPECT_NE(mixed.notes.find("bogus"), std::string::npos);
  EXPECT_EQ(mixed.core, level_enum::trace);
  // Off here, but err for "bogus" alone: the errors-only fallback applies just when no directive
  // survives, and qora_core=trace did.
  EXPECT_EQ(mixed.server, level_enum::off);

  // A logger first used on another thread follows a later filter change too.
  std::thread([] { util::log("qora_thread_test").info("created here"); }).join();
  // The join above guarantees that the logger exists before this call, so the new level must reach
  // a logger already made, not just ones made later.
  install("qora_thread_test=warn");
  EXPECT_EQ(util::log("qora_thread_test").level(), level_enum::warn);

  // The filter belongs to the whole process, so the default goes back in for tests that run after
  // this one.
  install(std::nullopt);
}

}  // namespace
