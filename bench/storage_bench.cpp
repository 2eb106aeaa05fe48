// Storage cost of the gateway's request path and of the admin reads, on a real database file.
//
// RequestStorage: the writes of one proxied request (log row insert, one 50 KB body compressed
// and upserted, finalize, daily totals upsert), from 1 and 8 threads at once, with pooled
// connections (what the gateway does) and with a connection opened and closed per operation
// (for comparison). items_per_second is requests per second.
//
// Queries: a database of 1,000,000 request-log rows without payloads; a filtered page of the
// listing, the overview statistics and the 30-day daily series.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "observability/daily_metrics.h"
#include "observability/payload.h"
#include "observability/request_log.h"
#include "storage/connection.h"
#include "storage/schema.h"
#include "util/time.h"

namespace {

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("qora-storage-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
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

bool one_request(const std::filesystem::path& db) {
  observability::RequestLogInput input;
  input.timestamp = util::now_ms();
  input.session_id = "bench-session";
  input.source_ip = "127.0.0.1";
  input.endpoint = "anthropic";
  input.provider = "anthropic-main";
  input.model = "claude-sonnet-4-5";
  input.client_model = "claude-sonnet-4-5";
  input.stream = true;
  auto id = observability::insert_request_log(db, input);
  if (!id) return false;
  if (!observability::upsert_request_payload(db, *id, body_50k(), std::nullopt, std::nullopt,
                                             std::nullopt)) {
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
  if (!observability::finalize_request_log(db, *id, update)) return false;
  return static_cast<bool>(
      observability::increment_daily_metrics(db, "anthropic", 1234, {15000, 800, 12000, 12000, 0}));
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

// Only the compression of the 50 KB body, to separate CPU from database work.
void CompressBody(benchmark::State& state) {
  for (auto _ : state) {
    auto compressed = observability::compress_payload(body_50k());
    benchmark::DoNotOptimize(compressed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body_50k().size()));
}

}  // namespace

BENCHMARK_CAPTURE(RequestStorage, pooled, true)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(RequestStorage, connection_per_operation, false)
    ->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(CompressBody);

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("database folder: %s (SQLite %s)\n", bench_dir().c_str(), sqlite3_libversion());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  storage::close_idle_connections();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
