/*
 * Checks that replacing the gateway configuration keeps memory and the stored file in step, and
 * that header lookup yields only usable text. The replacement tests take a snapshot, change the
 * copy and hand it back, then compare a new snapshot and the file with what they expect. One
 * covers refused and failed saves, the other eight threads replacing at once.
 */
#include "server/app_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/config/codec.h"
#include "core/config/files.h"
#include "support/files.h"
#include "http/message.h"
#include "support/test_gateway.h"

namespace {

using testkit::read_file;

TEST(ReplaceConfig, FailuresLeaveMemoryAndFileAlone) {
  testkit::TestGateway gw;
  const auto& paths = *gw.state().paths;
  const std::string file_before = read_file(paths.config_path);
  const config::GatewayConfig before = config_snapshot(gw.state());

  config::GatewayConfig no_listener = before;
  no_listener.http->enabled = false;
  auto refused = replace_config(gw.state(), no_listener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "至少需要启用 HTTP 或 HTTPS 协议");
  EXPECT_EQ(config_snapshot(gw.state()), before);
  EXPECT_EQ(read_file(paths.config_path), file_before);

  // The rename cannot replace a non-empty folder: the save fails without relying on
  // permissions (the tests may run as root).
  std::filesystem::remove(paths.config_path);
  std::filesystem::create_directories(paths.config_path / "blocker");
  // The new value differs from the stored one only in memory terms, so the last comparison would
  // show a change kept despite the failed save.
  config::GatewayConfig changed = before;
  changed.log_retention_days = 7;
  EXPECT_FALSE(replace_config(gw.state(), changed));
  EXPECT_EQ(config_snapshot(gw.state()), before);
}

TEST(ReplaceConfig, SnapshotsArePrivateAndConcurrentReplacementsEndInStep) {
  testkit::TestGateway gw;
  config::GatewayConfig old_snapshot = config_snapshot(gw.state());

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&gw, i] {
      for (int round = 0; round < 5; ++round) {
        // Reading and replacing are separate steps, so another thread may replace in between. The
        // test therefore fixes no winner among the values, which run from 100 to 174 without
        // repeats (thread 3, round 4 writes 134).
        config::GatewayConfig next = config_snapshot(gw.state());
        next.log_retention_days = 100 + i * 10 + round;
        ASSERT_TRUE(replace_config(gw.state(), std::move(next)));
      }
    });
  }
  // Joining first means no replacement can fall between reading memory and reading the file below.
  for (auto& t : threads) t.join();

  config::GatewayConfig now = config_snapshot(gw.state());
  EXPECT_NE(now.log_retention_days, old_snapshot.log_retention_days);
  // The file holds exactly what memory holds.
  auto pretty = config::to_pretty_json(now);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(read_file(gw.state().paths->config_path), *pretty);
}

http::Request request_with(std::vector<std::pair<std::string, std::string>> headers) {
  http::Headers fields;
  for (auto& [name, value] : headers) fields.insert(name, value);
  return http::Request(http::Method::get, "GET", "/", std::move(fields), {}, http::Protocol::http1_1, false, nullptr);
}

// Names match in any case, and outer spaces and tabs are trimmed. A blank value or one with
// non-ASCII bytes counts as absent, and the first of repeated headers is used.
TEST(HeaderValue, CleanTextOrNothing) {
  EXPECT_EQ(header_value(request_with({{"X-Test", "  abc\t"}}), "x-test"), "abc");
  EXPECT_EQ(header_value(request_with({{"x-test", " \t "}}), "x-test"), std::nullopt);
  EXPECT_EQ(header_value(request_with({{"x-test", "caf\xc3\xa9"}}), "x-test"), std::nullopt);
  EXPECT_EQ(header_value(request_with({{"x-test", "first"}, {"x-test", "second"}}), "x-test"), "first");
  EXPECT_EQ(header_value(request_with({}), "x-test"), std::nullopt);
}

}  // namespace
