// Storage cost of the gateway's request path and of the admin reads, on a real database file.
//
// RequestStorage: the writes of one proxied request (log row insert, one 50 KB body compressed
// and upserted, finalize, daily totals upsert) through the log writer's operations, each in a
// transaction of its own on the calling thread, from 1 and 8 threads at once, with pooled
// connections and with a connection opened and closed per operation (for comparison). items_per_second is requests per second. RequestRowsOnly leaves the body
// out, CompressBody is the body's compression alone.
//
// LogWriterRequests: the log writer thread alone, fed the operations one proxied 1 KB request
// queues, in the same two groups: at the start its row insert and its 1 KB request capture; at
// the end its completion, daily totals, key usage, its 1 KB response payload and the release.
// One iteration queues 1,000 requests and waits until the writer has committed them all, so
// items_per_second is completed requests of log work per second (wall clock: it falls with
// the machine's load). writer_cpu_us is the writer's CPU time per request (the process's CPU
// time less the feeding thread's: the writer thread and its prepare helpers), which a loaded
// machine changes far less; 1e6 / writer_cpu_us is what one unshared core would complete per
// second. writer_thread_cpu_us is the writer thread's own part of it: 1e6 divided by it bounds
// what the single writer thread can complete per second.
//
// Queries: a database of 1,000,000 request-log rows without payloads (filled on first use);
// a filtered page of the listing, the first unfiltered page, the overview statistics and the
// 30-day daily series, with the query plans printed once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/observability/daily_metrics.h"
#include "core/observability/log_operations.h"
#include "core/observability/log_writer.h"
#include "core/observability/log_query.h"
#include "core/observability/usage_stats.h"
#include "core/observability/payload.h"
#include "core/observability/request_log.h"
#include "core/storage/connection.h"
#include "core/storage/schema.h"
#include "core/util/time.h"
#include "support/log_rows.h"
#include "support/temp_dir.h"

namespace {

// Removed when the program ends, after main has closed the pooled connections.
const std::filesystem::path& bench_dir() {
  static const testkit::TempDir dir("storage-bench");
  return dir.path();
}

// A chat request body of about 50 KB: varied conversation text in JSON, as clients send it.
const std::string& body_50k() {
  static const std::string body = [] {
    const char* words[] = {"the", "function", "returns", "an", "error", "when", "the", "input",
                           "is", "empty", "so", "we", "check", "length", "first", "and", "then",
                           "parse", "每个", "请求", "token", "count", "model", "stream", "42",
                           "struct", "field", "value", "index", "result"};
    std::string out = R"({"model":"claude-sonnet-4-5","max_tokens":8192,"stream":true,"messages":[)";
    unsigned seed = 12345;
    int message = 0;
    while (out.size() < 50 * 1024) {
      if (message > 0) out += ',';
      out += message % 2 == 0 ? R"({"role":"user","content":")" : R"({"role":"assistant","content":")";
      for (int w = 0; w < 120; ++w) {
        seed = seed * 1103515245u + 12345u;
        out += words[(seed >> 16) % 30];
        out += (seed >> 8) % 11 == 0 ? ". " : " ";
      }
      out += R"("})";
      ++message;
    }
    out += "]}";
    return out;
  }();
  return body;
}

const std::filesystem::path& write_db() {
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "writes.db";
    auto initialized = storage::initialize_database(p);
    if (!initialized) {
      std::fprintf(stderr, "%s\n", initialized.error().full_text().c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

// The values of one benchmark request's log row.
observability::RequestLogInput bench_row(const std::string& endpoint, const std::string& model) {
  observability::RequestLogInput input;
  input.timestamp = util::now_ms();
  input.session_id = "bench-session";
  input.source_ip = "127.0.0.1";
  input.endpoint = endpoint;
  input.provider = endpoint + "-main";
  input.model = model;
  input.client_model = model;
  return input;
}

bool one_request(const std::filesystem::path& db, bool with_body = true) {
  observability::RequestLogInput input = bench_row("anthropic", "claude-sonnet-4-5");
  input.stream = true;
  testkit::LogRows rows(db);
  auto id = rows.insert(std::move(input));
  if (!id) return false;
  if (with_body && !rows.store_bodies(*id, {body_50k(), std::nullopt, std::nullopt, std::nullopt})) {
    return false;
  }
  observability::RequestLogUpdate update;
  update.latency_ms = 1234;
  update.status_code = 200;
  update.input_tokens = 15000;
  update.output_tokens = 800;
  update.cached_tokens = 12000;
  update.cache_read_tokens = 12000;
  update.cache_creation_tokens = 0;
  update.ttft_ms = 300;
  update.tpot_ms = 11.5;
  if (!rows.complete(*id, update)) return false;
  return static_cast<bool>(rows.add_daily_metrics("anthropic", 1234, {15000, 800, 12000, 12000, 0}));
}

void RequestStorage(benchmark::State& state, bool pooled) {
  const auto& db = write_db();
  if (state.thread_index() == 0) storage::set_connection_pooling(pooled);
  int64_t failures = 0;
  for (auto _ : state) {
    if (!one_request(db)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  if (state.thread_index() == 0) storage::set_connection_pooling(true);
}

// The same without the body: the three row writes alone, pooled.
void RequestRowsOnly(benchmark::State& state) {
  const auto& db = write_db();
  int64_t failures = 0;
  for (auto _ : state) {
    if (!one_request(db, false)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

// Only the compression of the 50 KB body, to separate CPU from database work.
void CompressBody(benchmark::State& state) {
  for (auto _ : state) {
    auto compressed = observability::compress_payload(body_50k());
    benchmark::DoNotOptimize(compressed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body_50k().size()));
}

// About 1 KB of varied JSON text, so compression does real work.
std::string body_1k(int salt) {
  std::string out = body_50k().substr(static_cast<std::size_t>(salt % 40) * 1024, 1024);
  return out;
}

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds used so far by this process's threads named `name` (their clock ticks).
double thread_cpu_seconds(const std::string& name) {
  double ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Offers a group until the writer takes it, as the road does: a full queue is tried again
// after a short pause.
void submit_as_the_road(observability::LogWriter& writer, std::vector<observability::LogOperation> operations) {
  while (writer.submit(std::move(operations)) == observability::SubmitOutcome::Full) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LogWriterRequests(benchmark::State& state) {
  const auto& db = write_db();
  observability::LogWriter writer(db);
  constexpr int kRequests = 1000;
  int salt = 0;
  const double process_cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double feeder_cpu_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double writer_thread_before = thread_cpu_seconds("log-writer");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i, ++salt) {
      const auto ticket = writer.new_ticket();
      observability::RequestLogInput input = bench_row("openai", "gpt-5");
      input.api_key_id = 1;
      input.api_key_name = "bench";
      std::vector<observability::LogOperation> first;
      first.push_back(observability::insert_row_operation(ticket, std::move(input)));
      first.push_back(observability::request_capture_operation(
          ticket, std::make_shared<const std::string>(body_1k(salt)), std::nullopt));
      submit_as_the_road(writer, std::move(first));

      observability::RequestLogUpdate update;
      update.latency_ms = 120;
      update.status_code = 200;
      update.input_tokens = 300;
      update.output_tokens = 40;
      const stream::UsageStats usage{300, 40, 0, 0, 0};
      std::vector<observability::LogOperation> last;
      last.push_back(observability::completion_operation(ticket, update));
      last.push_back(observability::daily_metrics_operation("openai", 120, usage, util::now_ms(), ticket));
      last.push_back(observability::key_usage_operation(1, usage, ticket));
      observability::PayloadTexts texts;
      texts[3] = body_1k(salt + 7);
      last.push_back(observability::payload_operation(ticket, std::move(texts)));
      last.push_back(observability::release_operation(ticket));
      submit_as_the_road(writer, std::move(last));
    }
    if (!writer.flush(std::chrono::minutes(5))) state.SkipWithError("the writer did not finish");
  }
  const double writer_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_before) -
                            (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - feeder_cpu_before);
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["writer_cpu_us"] = writer_cpu * 1e6 / static_cast<double>(state.iterations() * kRequests);
  // The writer thread's own share (the rest ran on its prepare helpers); clock-tick resolution.
  state.counters["writer_thread_cpu_us"] = (thread_cpu_seconds("log-writer") - writer_thread_before) * 1e6 /
                                           static_cast<double>(state.iterations() * kRequests);
  const auto stats = writer.stats();
  state.counters["failed_ops"] = static_cast<double>(stats.failed_operations);
  state.counters["batches"] = static_cast<double>(stats.committed_batches);
}

// ---- queries over 1,000,000 rows ----

constexpr int64_t kQueryRows = 1'000'000;
constexpr int64_t kDayMs = 86'400'000;

int64_t query_now_ms() {
  static const int64_t now = util::now_ms();
  return now;
}

// Fills a database once: rows spread evenly over the last 90 days, five providers, ten models,
// two endpoints, twenty keys, one in twenty an error. No payloads.
const std::filesystem::path& query_db() {
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "queries.db";
    if (auto initialized = storage::initialize_database(p); !initialized) {
      std::fprintf(stderr, "%s\n", initialized.error().full_text().c_str());
      std::abort();
    }
    auto connection = storage::open_connection(p);
    if (!connection) std::abort();
    const auto started = std::chrono::steady_clock::now();
    auto transaction = storage::Transaction::begin(*connection);
    auto insert = connection->prepare(
        "INSERT INTO request_logs (timestamp, session_id, source_ip, endpoint, provider, model, "
        "client_model, stream, latency_ms, status_code, input_tokens, output_tokens, cached_tokens, "
        "cache_read_tokens, cache_creation_tokens, ttft_ms, tpot_ms, error, error_source, api_key_id, "
        "api_key_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?11, 0, ?12, ?13, ?14, "
        "?15, ?16, ?17)");
    if (!insert) std::abort();
    const int64_t start = query_now_ms() - 90 * kDayMs;
    const int64_t step = 90 * kDayMs / kQueryRows;
    for (int64_t i = 0; i < kQueryRows; ++i) {
      const bool failed = i % 20 == 7;
      insert->bind(1, start + i * step)
          .bind(2, "session-" + std::to_string(i % 500))
          .bind(3, "10.0.0." + std::to_string(i % 50))
          .bind(4, i % 3 == 0 ? "openai" : "anthropic")
          .bind(5, "provider-" + std::to_string(i % 5))
          .bind(6, "model-" + std::to_string(i % 10))
          .bind(7, 200 + (i * 37) % 5000)
          .bind(8, failed ? 502 : 200)
          .bind(9, 1000 + i % 9000)
          .bind(10, 50 + i % 700)
          .bind(11, i % 4 == 0 ? 0 : 800)
          .bind(12, 100 + i % 900)
          .bind(13, 10.0 + static_cast<double>(i % 40))
          .bind(14, failed ? std::optional<std::string>("upstream error") : std::nullopt)
          .bind(15, failed ? std::optional<std::string>("upstream") : std::nullopt)
          .bind(16, 1 + i % 20)
          .bind(17, "key-" + std::to_string(1 + i % 20));
      if (!insert->run()) std::abort();
      insert->reset();
    }
    if (!transaction->commit()) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("filled %lld request-log rows in %.1f s\n", static_cast<long long>(kQueryRows), seconds);
    // QORA_BENCH_TIMESTAMP_INDEX=1 measures the same queries with an index on the request time,
    // on this benchmark's own file only (the gateway's schema has none).
    if (const char* flag = std::getenv("QORA_BENCH_TIMESTAMP_INDEX"); flag && std::string(flag) == "1") {
      if (!connection->execute_batch("CREATE INDEX bench_request_logs_timestamp ON request_logs(timestamp)")) {
        std::abort();
      }
      std::printf("with an index on request_logs(timestamp)\n");
    }
    // What the database does for each statement measured below.
    for (const char* sql : {
             "SELECT COUNT(*) FROM request_logs WHERE provider = ? AND status_code IS NOT NULL AND "
             "status_code < 400 AND error IS NULL AND timestamp >= ?",
             "SELECT id FROM request_logs WHERE provider = ? AND status_code IS NOT NULL AND "
             "status_code < 400 AND error IS NULL AND timestamp >= ? ORDER BY timestamp DESC LIMIT ? OFFSET ?",
             "SELECT COUNT(*), COALESCE(SUM(COALESCE(input_tokens, 0)), 0), COUNT(latency_ms) "
             "FROM request_logs WHERE timestamp >= ?1 AND timestamp < ?2",
             "SELECT strftime('%Y-%m-%d', timestamp / 1000, 'unixepoch', 'localtime') AS date, COUNT(*), "
             "COALESCE(SUM(COALESCE(input_tokens, 0)), 0), COUNT(latency_ms) FROM request_logs "
             "WHERE timestamp >= ?1 GROUP BY date ORDER BY date DESC LIMIT ?2"}) {
      auto plan = connection->prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
      if (!plan) continue;
      std::printf("plan of: %s\n", sql);
      while (true) {
        auto row = plan->step();
        if (!row || !*row) break;
        std::printf("    %s\n", plan->column_text(3).value_or("?").c_str());
      }
    }
    return p;
  }();
  return path;
}

// A filtered page of the listing: one provider, successes only, the last 7 days, 50 rows.
void FilteredLogPage(benchmark::State& state) {
  const auto& db = query_db();
  observability::LogQuery query;
  query.provider = "provider-2";
  query.status = "success";
  query.from = query_now_ms() - 7 * kDayMs;
  query.limit = 50;
  for (auto _ : state) {
    auto page = observability::query_logs(db, query);
    if (!page || page->items.size() != 50) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(page);
  }
}

// The first page without filters (what the log view opens with).
void UnfilteredLogPage(benchmark::State& state) {
  const auto& db = query_db();
  observability::LogQuery query;
  query.limit = 50;
  for (auto _ : state) {
    auto page = observability::query_logs(db, query);
    if (!page) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(page);
  }
}

void MetricsOverview(benchmark::State& state) {
  const auto& db = query_db();
  for (auto _ : state) {
    auto overview = observability::get_metrics_overview(db, std::nullopt);
    if (!overview) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(overview);
  }
}

void DailySeries30Days(benchmark::State& state) {
  const auto& db = query_db();
  for (auto _ : state) {
    auto series = observability::get_daily_metrics(db, 30, std::nullopt);
    if (!series || series->size() < 29) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(series);
  }
}

}  // namespace

BENCHMARK(FilteredLogPage)->Unit(benchmark::kMillisecond);
BENCHMARK(UnfilteredLogPage)->Unit(benchmark::kMillisecond);
BENCHMARK(MetricsOverview)->Unit(benchmark::kMillisecond);
BENCHMARK(DailySeries30Days)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RequestStorage, pooled, true)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(RequestStorage, connection_per_operation, false)
    ->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(RequestRowsOnly)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(CompressBody);
BENCHMARK(LogWriterRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("database folder: %s (SQLite %s)\n", bench_dir().c_str(), sqlite3_libversion());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  storage::close_idle_connections();
  return 0;
}
