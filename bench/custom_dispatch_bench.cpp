// What the router's fallback pays before a custom endpoint's request joins the built-in steps,
// with 20 custom endpoints of one openai-auto mount each: the shared configuration snapshot
// and the match of the last endpoint's chat route (every endpoint before it is tried), and the
// same for a path no endpoint mounts (the 404). Beside them, the route-table lookup that the
// login guard makes for /api/ paths. Reports time per call; bench/custom_dispatch.sh measures
// the whole request with wrk.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "server/app_state.h"
#include "machine.h"
#include "server/routes.h"
#include "core/routing/custom_route.h"

namespace {

AppState state_with_endpoints() {
  AppStateParts parts;
  for (int i = 1; i <= 20; ++i) {
    config::CustomEndpointConfig endpoint;
    endpoint.id = fmt::format("team-{:02}", i);
    endpoint.paths = {{fmt::format("/team-{:02}", i), "openai-auto"}};
    parts.config.custom_endpoints.push_back(std::move(endpoint));
  }
  return make_app_state(std::move(parts));
}

void match_loop(benchmark::State& bench_state, std::string_view path, bool expect_match) {
  const AppState state = state_with_endpoints();
  for (auto _ : bench_state) {
    auto config = shared_config_snapshot(state);
    auto match = routing::match_custom_route(*config, path);
    if (match.has_value() != expect_match) bench_state.SkipWithError("unexpected match result");
    benchmark::DoNotOptimize(match);
  }
}

void BM_FallbackSnapshotAndMatchLastEndpoint(benchmark::State& s) {
  match_loop(s, "/team-20/v1/chat/completions", true);
}
BENCHMARK(BM_FallbackSnapshotAndMatchLastEndpoint);

void BM_FallbackSnapshotAndMiss(benchmark::State& s) { match_loop(s, "/no/such/path", false); }
BENCHMARK(BM_FallbackSnapshotAndMiss);

void BM_RouteTableServesAdminPath(benchmark::State& s) {
  const http::Router router = build_router(state_with_endpoints());
  for (auto _ : s) benchmark::DoNotOptimize(router.serves("/api/routing-presets/v1/models"));
}
BENCHMARK(BM_RouteTableServesAdminPath);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
