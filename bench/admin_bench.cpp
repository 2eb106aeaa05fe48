// The admin read routes through the real server on 127.0.0.1 (HTTP/1.1, libcurl client in the
// same process).
//
// LogExport: POST /api/logs/export of 5,000 rows each holding a 1 MB client request body (the
// body is received and dropped chunk by chunk). Reports the wall time, the archive size and the
// growth of the process's peak resident memory over its resident memory before the request
// (the peak is reset first through /proc/self/clear_refs).
//
// Over 1,000,000 request-log rows spread over 90 days: the first log page, a filtered page
// (one provider, successes, the last 7 days) and GET /api/status, each as p50 and p99 of its
// latencies in milliseconds. QORA_BENCH_NO_TIMESTAMP_INDEX=1 drops the request-time index after
// the schema is created, to compare with a database that lacks it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "machine.h"
#include "core/observability/request_log.h"
#include "core/storage/connection.h"
#include "support/http_client.h"
#include "support/log_rows.h"
#include "support/test_gateway.h"
#include "core/util/time.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDayMs = 86'400'000;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
uint64_t proc_status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// A client request body of about 1 MB: conversation text in JSON that differs per seed.
std::string request_body_1mb(unsigned seed) {
  const char* words[] = {"the",   "function", "returns", "an",    "error", "when",   "input",  "is",
                         "empty", "so",       "we",      "check", "first", "parse",  "每个",   "请求",
                         "token", "count",    "model",   "42",    "field", "result", "stream", "value"};
  std::string out = R"({"model":"claude-sonnet-4-5","stream":true,"messages":[{"role":"user","content":")";
  while (out.size() < 1024 * 1024) {
    seed = seed * 1103515245u + 12345u;
    out += words[(seed >> 16) % 24];
    out += (seed >> 8) % 11 == 0 ? ". " : " ";
  }
  out += R"("}]})";
  return out;
}

testkit::TestGateway& export_gateway() {
  static testkit::TestGateway* gw = [] {
    auto* g = new testkit::TestGateway();
    const auto& db = g->state().paths->db_path;
    const auto started = Clock::now();
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 16; ++i) bodies.push_back(request_body_1mb(i + 1));
    testkit::LogRows rows(db);
    for (int i = 0; i < 5000; ++i) {
      observability::RequestLogInput row;
      row.timestamp = 1'700'000'000'000 + i;
      row.endpoint = "anthropic";
      row.provider = "p";
      row.model = "m";
      auto id = rows.insert(row);
      if (!id) fail(id.error().full_text());
      auto stored = rows.store_bodies(*id, {bodies[i % bodies.size()], std::nullopt, std::nullopt, R"({"content":"ok"})"});
      if (!stored) fail(stored.error().full_text());
    }
    std::printf("filled 5000 rows with 1 MB bodies in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - started).count());
    return g;
  }();
  return *gw;
}

void LogExport(benchmark::State& state) {
  auto& gw = export_gateway();
  for (auto _ : state) {
    malloc_trim(0);
    reset_peak_rss();
    const uint64_t before = proc_status_bytes("VmRSS");
    uint64_t received = 0;
    const auto started = Clock::now();
    auto res = testkit::fetch({.url = gw.url("/api/logs/export"),
                                 .method = "POST",
                                 .body = R"({"limit":5000})",
                                 .headers = {"Content-Type: application/json"},
                                 .on_chunk = [&](std::string_view chunk) {
                                   received += chunk.size();
                                   return true;
                                 },
                                 .timeout = std::chrono::minutes(10)});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (res.status != 200) state.SkipWithError(("export failed: " + res.error).c_str());
    const uint64_t peak = proc_status_bytes("VmHWM");
    state.counters["seconds"] = seconds;
    state.counters["archive_MB"] = static_cast<double>(received) / (1024 * 1024);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak > before ? peak - before : 0) / (1024 * 1024);
  }
}

int64_t query_now_ms() {
  static const int64_t now = util::now_ms();
  return now;
}

testkit::TestGateway& query_gateway() {
  static testkit::TestGateway* gw = [] {
    auto* g = new testkit::TestGateway();
    auto connection = storage::open_connection(g->state().paths->db_path);
    if (!connection) fail(connection.error().full_text());
    if (const char* flag = std::getenv("QORA_BENCH_NO_TIMESTAMP_INDEX"); flag && std::string(flag) == "1") {
      if (!connection->execute_batch("DROP INDEX idx_request_logs_timestamp")) fail("drop index");
      std::printf("without the index on request_logs(timestamp)\n");
    }
    const auto started = Clock::now();
    // Rows evenly over the last 90 days: five providers, ten models, two endpoints, twenty keys,
    // fifty addresses, 500 sessions, one in twenty an upstream error.
    const int64_t step = 90 * kDayMs / 1'000'000;
    auto filled = connection->execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
        "INSERT INTO request_logs (timestamp, session_id, source_ip, endpoint, provider, model, client_model, "
        "stream, latency_ms, status_code, input_tokens, output_tokens, cached_tokens, ttft_ms, tpot_ms, error, "
        "api_key_id, api_key_name) "
        "SELECT {} + i * {}, 'session-' || (i % 500), '10.0.0.' || (i % 50), "
        "CASE WHEN i % 3 = 0 THEN 'openai' ELSE 'anthropic' END, 'provider-' || (i % 5), 'model-' || (i % 10), "
        "'model-' || (i % 10), 1, 200 + (i * 37) % 5000, CASE WHEN i % 20 = 7 THEN 502 ELSE 200 END, "
        "1000 + i % 9000, 50 + i % 700, 800, 100 + i % 900, 10.0 + i % 40, "
        "CASE WHEN i % 20 = 7 THEN 'upstream error' END, 1 + i % 20, 'key-' || (1 + i % 20) FROM n",
        query_now_ms() - 90 * kDayMs, step));
    if (!filled) fail(filled.error().full_text());
    std::printf("filled 1,000,000 request-log rows in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - started).count());
    return g;
  }();
  return *gw;
}

// Latency percentiles of GET `path` (milliseconds), one request per iteration.
void timed_gets(benchmark::State& state, const std::string& path) {
  auto& gw = query_gateway();
  const std::string url = gw.url(path);
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto res = testkit::fetch({.url = url});
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (res.status != 200) state.SkipWithError(("request failed: " + res.body).c_str());
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void FirstLogPage(benchmark::State& state) { timed_gets(state, "/api/logs"); }

void FilteredLogPage(benchmark::State& state) {
  timed_gets(state, fmt::format("/api/logs?provider=provider-2&status=success&from={}", query_now_ms() - 7 * kDayMs));
}

void Status(benchmark::State& state) { timed_gets(state, "/api/status"); }

}  // namespace

BENCHMARK(FirstLogPage)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FilteredLogPage)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Status)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LogExport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
