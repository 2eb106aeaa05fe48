// The runtime sampler driven by a fake clock and fake process figures, the real /proc reader,
// and the database information before and after a compaction.
#include <gtest/gtest.h>

#include "support/temp_db.h"
#include "core/observability/database_info.h"
#include "core/observability/runtime_sampler.h"
#include "core/util/json.h"

using testkit::TempDb;
using namespace std::chrono_literals;

namespace {

struct FakeProcess final : observability::ProcessStatsReader {
  std::optional<uint64_t>* cpu;
  std::optional<uint64_t> rss;
  explicit FakeProcess(std::optional<uint64_t>* cpu_source, std::optional<uint64_t> memory = std::nullopt)
      : cpu(cpu_source), rss(memory) {}
  std::optional<uint64_t> cpu_time_ns() override { return *cpu; }
  std::optional<uint64_t> resident_memory_bytes() override { return rss; }
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  observability::RuntimeMetricsSampler::Clock fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(RuntimeSampler, CpuShareOfAllCpus) {
  FakeClock clock;
  std::optional<uint64_t> cpu = 1'000'000'000;
  observability::RuntimeMetricsSampler sampler(std::make_unique<FakeProcess>(&cpu), clock.fn(), 4.0f);
  // No time since creation: 0.
  EXPECT_EQ(sampler.current_process_cpu_usage_percent(), 0.0);
  // 3.5 s of CPU in 1 s is 350 % of one CPU, 87.5 % of four.
  clock.now += 1s;
  cpu = *cpu + 3'500'000'000;
  EXPECT_EQ(sampler.current_process_cpu_usage_percent(), 87.5);
  // More than every CPU is capped at 100; a counter that went back reads 0.
  clock.now += 1s;
  cpu = *cpu + 9'000'000'000;
  EXPECT_EQ(sampler.current_process_cpu_usage_percent(), 100.0);
  clock.now += 1s;
  cpu = *cpu - 1;
  EXPECT_EQ(sampler.current_process_cpu_usage_percent(), 0.0);
  // A process that cannot be read gives nothing.
  cpu.reset();
  EXPECT_FALSE(sampler.current_process_cpu_usage_percent());

  // A CPU count below 1 counts as 1.
  std::optional<uint64_t> single = 0;
  observability::RuntimeMetricsSampler one(std::make_unique<FakeProcess>(&single), clock.fn(), 0.0f);
  clock.now += 2s;
  single = 1'000'000'000;
  EXPECT_EQ(one.current_process_cpu_usage_percent(), 50.0);
}

TEST(RuntimeSampler, BandwidthRatesPerKey) {
  FakeClock clock;
  std::optional<uint64_t> cpu = 0;
  observability::RuntimeMetricsSampler sampler(std::make_unique<FakeProcess>(&cpu), clock.fn(), 1.0f);
  using Rates = std::pair<double, double>;
  EXPECT_EQ(sampler.current_bandwidth_metrics("total", 100, 50), (Rates{0, 0}));
  clock.now += 1s;
  EXPECT_EQ(sampler.current_bandwidth_metrics("total", 1100, 550), (Rates{1000, 500}));
  // Same instant: (0, 0), but the sample is still replaced.
  EXPECT_EQ(sampler.current_bandwidth_metrics("total", 5000, 5000), (Rates{0, 0}));
  clock.now += 2s;
  // Received went down (counters reset): 0 for that direction only.
  EXPECT_EQ(sampler.current_bandwidth_metrics("total", 10, 6000), (Rates{0, 500}));
  // Another key starts on its own.
  EXPECT_EQ(sampler.current_bandwidth_metrics("openai", 10, 10), (Rates{0, 0}));
  clock.now += 500ms;
  EXPECT_EQ(sampler.current_bandwidth_metrics("openai", 20, 10), (Rates{20, 0}));
}

TEST(RuntimeSampler, ReadsThisProcessFromTheSystem) {
  auto reader = observability::make_process_stats_reader();
  auto rss = reader->resident_memory_bytes();
  auto cpu = reader->cpu_time_ns();
#ifdef __linux__
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1024u * 1024u);
  ASSERT_TRUE(cpu);
#endif
  EXPECT_GE(observability::available_cpu_count(), 1u);
  observability::RuntimeMetricsSampler sampler;
  auto usage = sampler.current_process_cpu_usage_percent();
#ifdef __linux__
  ASSERT_TRUE(usage);
  EXPECT_GE(*usage, 0.0);
  EXPECT_LE(*usage, 100.0);
#endif
}

TEST(DatabaseInfo, PagesFilesAndCompaction) {
  TempDb db;
  db.initialize();
  std::optional<uint64_t> no_cpu;
  FakeProcess process(&no_cpu, 12345);
  auto fresh = observability::get_database_info(db.path(), process);
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_EQ(fresh->size_bytes, fresh->page_count * fresh->page_size);
  EXPECT_EQ(fresh->freelist_pages, 0);
  EXPECT_EQ(fresh->wal_size_bytes, 0u);
  EXPECT_EQ(fresh->file_size_bytes, std::filesystem::file_size(db.path()));
  EXPECT_EQ(fresh->total_bytes, fresh->file_size_bytes);
  EXPECT_EQ(fresh->memory_rss_bytes, 12345u);

  // Many rows with bodies, then deleted: their pages wait on the free list.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO request_logs (timestamp, endpoint, provider, model, stream) "
          "SELECT i, 'anthropic', 'p', 'm', 0 FROM n;"
          "INSERT INTO request_payloads (request_id, client_request) SELECT id, randomblob(3000) FROM request_logs;"
          "DELETE FROM request_logs;");
  auto deleted = observability::get_database_info(db.path(), process);
  ASSERT_TRUE(deleted);
  EXPECT_GT(deleted->freelist_pages, 0);
  EXPECT_GT(deleted->wal_size_bytes, 0u);
  EXPECT_EQ(deleted->total_bytes, deleted->file_size_bytes + deleted->wal_size_bytes);

  ASSERT_TRUE(observability::compact_database(db.path()));
  auto compacted = observability::get_database_info(db.path());
  ASSERT_TRUE(compacted);
  EXPECT_EQ(compacted->freelist_pages, 0);
  EXPECT_LT(compacted->page_count, deleted->page_count);
#ifdef __linux__
  EXPECT_TRUE(compacted->memory_rss_bytes);
#endif

  util::OrderedJson json = observability::DatabaseInfo{1, 4096, 0, 4096, 8192, 0, 8192, std::nullopt};
  EXPECT_EQ(util::dump_json(json),
            "{\"pageCount\":1,\"pageSize\":4096,\"freelistPages\":0,\"sizeBytes\":4096,"
            "\"fileSizeBytes\":8192,\"walSizeBytes\":0,\"totalBytes\":8192,\"memoryRssBytes\":null}");

  auto missing = observability::get_database_info(db.dir() / "missing" / "x.db", process);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("failed to open db ", 0), 0u);
}
