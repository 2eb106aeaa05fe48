// Best-effort event writes on a real file: a write the database refuses is logged as a
// warning, once per event type within the window, and never reported to the caller.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>
#include <string>

#include "core/events/gateway_events.h"
#include "support/temp_db.h"
#include "core/util/logging.h"

namespace {

TEST(GatewayEvents, RefusedBestEffortWriteWarnsOncePerType) {
  testkit::TempDb db;
  db.initialize();
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON gateway_events BEGIN SELECT RAISE(ABORT, 'injected'); END");

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::logger& logger = util::log(util::kServerTarget);
  const auto old_level = logger.level();
  logger.set_level(spdlog::level::warn);
  logger.sinks().push_back(sink);
  // Types of their own: the limiter is process-wide and other tests may have warned already.
  auto record = [&db](const char* type) {
    events::RecordEventInput input;
    input.type = type;
    events::record_best_effort(db.path(), input);
  };
  for (int i = 0; i < 3; ++i) record("refused_probe_a");
  record("refused_probe_b");
  logger.sinks().pop_back();
  logger.set_level(old_level);

  std::map<std::string, int> warned;
  for (const auto& line : sink->last_formatted()) {
    for (const char* type : {"refused_probe_a", "refused_probe_b"}) {
      if (line.find(std::string("recording a ") + type + " event failed") == std::string::npos) continue;
      EXPECT_NE(line.find("injected"), std::string::npos) << line;
      ++warned[type];
    }
  }
  EXPECT_EQ(warned, (std::map<std::string, int>{{"refused_probe_a", 1}, {"refused_probe_b", 1}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events"), 0);
}

}  // namespace
