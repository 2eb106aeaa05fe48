// Cost of model routing, which every proxied request pays once: 10 providers of 5 models
// each, 50 route keys on the "anthropic" endpoint of which 10 are `*` patterns, and a model
// that no exact key and no provider serves, so the request goes through the exact lookup,
// every pattern, and the pattern's target. Beside it, a model that an exact key routes, and
// the token estimate of a 1 KB body that the long-context rule walks. Then a configuration as
// users write it: one provider serving 30 models under names of real length, with a real-length
// URL, key and two extra headers, and a request naming one of its models. Reports time per call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "machine.h"
#include "core/config/types.h"
#include "core/routing/routing.h"

namespace {

config::GatewayConfig routing_config() {
  config::GatewayConfig config;
  for (int p = 0; p < 10; ++p) {
    config::ProviderConfig provider;
    provider.id = fmt::format("provider-{}", p);
    provider.base_url = fmt::format("https://p{}.example.test/v1", p);
    provider.api_key = "sk-upstream-0123456789";
    provider.default_model = fmt::format("model-{}-0", p);
    for (int m = 0; m < 5; ++m) provider.models.push_back({fmt::format("model-{}-{}", p, m), std::nullopt, std::nullopt});
    config.providers.push_back(std::move(provider));
  }
  config::EndpointRoutingConfig routing;
  for (int k = 0; k < 40; ++k) {
    routing.model_routes.insert_or_assign(fmt::format("client-model-{}", k), fmt::format("provider-{}:model-{}-1", k % 10, k % 10));
  }
  for (int k = 0; k < 10; ++k) {
    routing.model_routes.insert_or_assign(fmt::format("family-{}-*-preview*", k), fmt::format("provider-{}:*", k));
  }
  routing.defaults.completion = "provider-0:model-0-0";
  config.endpoint_routing["anthropic"] = std::move(routing);
  return config;
}

util::Json body_of(std::string model) {
  return util::Json{{"model", std::move(model)},
                    {"max_tokens", 1024},
                    {"messages", util::Json::array({util::Json{{"role", "user"}, {"content", std::string(900, 'x')}}})}};
}

void route_loop(benchmark::State& state, const config::GatewayConfig& config, const std::string& model) {
  const util::Json body = body_of(model);
  const std::optional<std::string> requested = model;
  for (auto _ : state) {
    auto target = routing::resolve_route(config, EndpointRef::anthropic(), ApiProtocol::Anthropic, body, requested, false);
    if (!target) state.SkipWithError("not routed");
    benchmark::DoNotOptimize(target);
  }
}

// Matched only by the 8th pattern (the others fail at their first piece).
void BM_ResolveRoutePatternOnly(benchmark::State& state) {
  route_loop(state, routing_config(), "family-7-large-preview-2025");
}
BENCHMARK(BM_ResolveRoutePatternOnly);

void BM_ResolveRouteExactKey(benchmark::State& state) { route_loop(state, routing_config(), "client-model-33"); }
BENCHMARK(BM_ResolveRouteExactKey);

// One provider of 30 models named as providers name them, asked for one of its models by name.
void BM_ResolveRouteProviderOfThirtyModels(benchmark::State& state) {
  config::GatewayConfig config;
  config::ProviderConfig provider;
  provider.id = "main-provider";
  provider.label = "Main provider (production account)";
  provider.base_url = "https://api.provider-example.test/v1";
  provider.api_key = "sk-proj-" + std::string(48, 'k');
  provider.extra_headers = {{"x-organization-id", "org-0123456789abcdef"}, {"x-project-id", "proj-0123456789abcdef"}};
  for (int m = 0; m < 30; ++m) {
    provider.models.push_back({fmt::format("vendor-model-{}-large-2025-0{}-preview", m, m % 9 + 1),
                               fmt::format("Vendor model {} (large)", m), std::nullopt});
  }
  config.providers.push_back(std::move(provider));
  config.endpoint_routing["anthropic"] = config::EndpointRoutingConfig{};
  const std::string model = config.providers.front().models[17].id;
  route_loop(state, config, model);
}
BENCHMARK(BM_ResolveRouteProviderOfThirtyModels);

void BM_EstimateTokenBudget1KB(benchmark::State& state) {
  const util::Json body = body_of("m");
  for (auto _ : state) benchmark::DoNotOptimize(routing::estimate_token_budget(body));
}
BENCHMARK(BM_EstimateTokenBudget1KB);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
