// The runtime status through the real server, with the process figures and the clock of the
// sampler replaced so that every member of the reply is known. The model-request road that keeps
// the in-flight and byte counters is stood in for by setting the counters directly, as two
// held streams on "anthropic" would leave them.
#include <gtest/gtest.h>

#include <unistd.h>

#include "admin_fixture.h"
#include "server/admin_read_routes.h"
#include "core/util/time.h"

namespace {

using namespace admin_test;
using namespace std::chrono_literals;

struct FakeProcess final : observability::ProcessStatsReader {
  std::shared_ptr<std::optional<uint64_t>> cpu;
  explicit FakeProcess(std::shared_ptr<std::optional<uint64_t>> source) : cpu(std::move(source)) {}
  std::optional<uint64_t> cpu_time_ns() override { return *cpu; }
  std::optional<uint64_t> resident_memory_bytes() override { return std::nullopt; }
};

class StatusRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(gw.state().runtime_metrics->mutex);
      gw.state().runtime_metrics->sampler = observability::RuntimeMetricsSampler(
          std::make_unique<FakeProcess>(cpu), [clock = clock] { return *clock; }, 2.0f);
    }
    const int64_t now = util::now_ms();
    // Last hour: addresses that trim to two distinct ones, one blank; sessions s1 twice.
    add_log(gw, LogRow(now - 1'800'000).session("s1").address(" 1.1.1.1"));
    add_log(gw, LogRow(now - 1'700'000).session("s1 ").address("1.1.1.1 ").endpoint("openai"));
    add_log(gw, LogRow(now - 1'600'000).session("  ").address("   "));
    // Last minute: two rows with output tokens; one more than an hour ago.
    observability::RequestLogUpdate five;
    five.output_tokens = 5;
    observability::RequestLogUpdate seven;
    seven.output_tokens = 7;
    add_log(gw, LogRow(now - 10'000).address("2.2.2.2"), five);
    add_log(gw, LogRow(now - 5'000), seven);
    add_log(gw, LogRow(now - 7'200'000).session("old").address("9.9.9.9"));

    // Two streams held on "anthropic" from two addresses in one session.
    AppState& s = gw.state();
    s.active_requests->store(2);
    s.active_client_addresses->map = {{"1.1.1.1", 1}, {"2.2.2.2", 1}};
    s.active_client_sessions->map = {{"s1", 2}};
    s.active_requests_by_endpoint->map = {{"anthropic", 2}};
    s.active_client_addresses_by_endpoint->map = {{"anthropic", {{"1.1.1.1", 1}, {"2.2.2.2", 1}}}};
    s.active_client_sessions_by_endpoint->map = {{"anthropic", {{"s1", 2}}}};
    s.network_ingress_bytes->store(1000);
    s.network_egress_bytes->store(400);
    s.network_ingress_by_endpoint->map = {{"anthropic", 600}, {"openai", 400}};
    s.network_egress_by_endpoint->map = {{"anthropic", 300}, {"openai", 100}};
  }

  std::string expected(const std::string& figures, const std::string& rates) const {
    auto snapshot = config_snapshot(const_cast<TestGateway&>(gw).state());
    return fmt::format(
        R"({{"port":{},"host":"{}","providers":{},{},"runtime":"cpp","backendVersion":"0.8.26","platform":"{}",)"
        R"("cpuUsagePercent":{},{},"pid":{}}})",
        *snapshot.port, *snapshot.host, snapshot.providers.size(), figures, platform(), cpu_text, rates, ::getpid());
  }

  static std::string platform() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return "";
#endif
  }

  void advance(std::chrono::steady_clock::duration by, uint64_t cpu_ns) {
    *clock += by;
    *cpu = cpu->value_or(0) + cpu_ns;
  }

  std::shared_ptr<std::optional<uint64_t>> cpu = std::make_shared<std::optional<uint64_t>>(0);
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::string cpu_text = "25.0";
  TestGateway gw;
};

TEST_F(StatusRoute, WholeGatewayThenOneEndpoint) {
  advance(1s, 500'000'000);  // half a CPU of two
  const std::string all_figures =
      R"("activeRequests":2,"activeClientAddresses":2,"activeClientSessions":1,"uniqueClientAddressesLastHour":2,)"
      R"("uniqueClientSessionsLastHour":1,"requestsPerMinute":2,"outputTokensPerMinute":12)";
  auto first = get(gw, "/api/status");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.body,
            expected(all_figures, R"("networkIngressBytesPerSecond":0.0,"networkEgressBytesPerSecond":0.0)"));

  // Two seconds and 2000 received bytes later: the growth over the time since the last sample.
  advance(2s, 0);
  cpu_text = "0.0";
  gw.state().network_ingress_bytes->store(3000);
  EXPECT_EQ(get(gw, "/api/status").body,
            expected(all_figures, R"("networkIngressBytesPerSecond":1000.0,"networkEgressBytesPerSecond":0.0)"));
  // A blank filter is no filter, and shares the "__all__" sample, as does that text itself.
  advance(1s, 0);
  gw.state().network_egress_bytes->store(800);
  EXPECT_EQ(get(gw, "/api/status?endpoint=%20%20").body,
            expected(all_figures, R"("networkIngressBytesPerSecond":0.0,"networkEgressBytesPerSecond":400.0)"));
  // "__all__" named as a filter reads that endpoint's (empty) figures into the same sample, so
  // the next unfiltered rate counts from zero.
  const std::string zeros =
      R"("activeRequests":0,"activeClientAddresses":0,"activeClientSessions":0,"uniqueClientAddressesLastHour":0,)"
      R"("uniqueClientSessionsLastHour":0,"requestsPerMinute":0,"outputTokensPerMinute":0)";
  const std::string no_rates = R"("networkIngressBytesPerSecond":0.0,"networkEgressBytesPerSecond":0.0)";
  EXPECT_EQ(get(gw, "/api/status?endpoint=__all__").body, expected(zeros, no_rates));
  advance(2s, 0);
  EXPECT_EQ(get(gw, "/api/status").body,
            expected(all_figures, R"("networkIngressBytesPerSecond":1500.0,"networkEgressBytesPerSecond":400.0)"));

  // One endpoint: its own in-flight counts, log figures and byte sample.
  const std::string anthropic =
      R"("activeRequests":2,"activeClientAddresses":2,"activeClientSessions":1,"uniqueClientAddressesLastHour":2,)"
      R"("uniqueClientSessionsLastHour":1,"requestsPerMinute":2,"outputTokensPerMinute":12)";
  EXPECT_EQ(get(gw, "/api/status?endpoint=anthropic").body,
            expected(anthropic, R"("networkIngressBytesPerSecond":0.0,"networkEgressBytesPerSecond":0.0)"));
  advance(2s, 0);
  gw.state().network_ingress_by_endpoint->map["anthropic"] = 1600;
  EXPECT_EQ(get(gw, "/api/status?endpoint=anthropic").body,
            expected(anthropic, R"("networkIngressBytesPerSecond":500.0,"networkEgressBytesPerSecond":0.0)"));
  const std::string openai =
      R"("activeRequests":0,"activeClientAddresses":0,"activeClientSessions":0,"uniqueClientAddressesLastHour":1,)"
      R"("uniqueClientSessionsLastHour":1,"requestsPerMinute":0,"outputTokensPerMinute":0)";
  EXPECT_EQ(get(gw, "/api/status?endpoint=openai").body,
            expected(openai, R"("networkIngressBytesPerSecond":0.0,"networkEgressBytesPerSecond":0.0)"));

  // A padded or unknown name matches nothing, and is still a 200.
  for (const char* filter : {"%20anthropic", "anthropic%20", "nosuch"}) {
    EXPECT_EQ(get(gw, std::string("/api/status?endpoint=") + filter).body, expected(zeros, no_rates)) << filter;
  }
}

TEST_F(StatusRoute, NullsAreWrittenAndRepeatedFilterIsRefused) {
  {
    std::lock_guard lock(gw.state().runtime_metrics->mutex);
    cpu->reset();  // the process cannot be read
  }
  auto snapshot = config_snapshot(gw.state());
  snapshot.port.reset();
  snapshot.host.reset();
  ASSERT_TRUE(replace_config(gw.state(), snapshot));
  auto res = get(gw, "/api/status?other=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with(R"({"port":null,"host":null,)")) << res.body;
  EXPECT_NE(res.body.find(R"("cpuUsagePercent":null,)"), std::string::npos) << res.body;

  auto twice = get(gw, "/api/status?endpoint=a&endpoint=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `endpoint`");
}

TEST_F(StatusRoute, DistinctFiltersKeepABoundedSampleSet) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(get(gw, "/api/status?endpoint=f" + std::to_string(i)).status, 200);
  }
  std::lock_guard lock(gw.state().runtime_metrics->mutex);
  EXPECT_EQ(gw.state().runtime_metrics->sampler.bandwidth_sample_count(),
            observability::RuntimeMetricsSampler::kMaxBandwidthSamples);
}

TEST(StatusCounters, EndpointLookups) {
  Guarded<CountMap> bytes;
  bytes.map = {{"a", 7}};
  EXPECT_EQ(admin_routes::count_network_bytes_for_endpoint(bytes, "a"), 7u);
  EXPECT_EQ(admin_routes::count_network_bytes_for_endpoint(bytes, "b"), 0u);
  Guarded<NestedCountMap> nested;
  nested.map = {{"a", {{"x", 1}, {"y", 3}}}};
  EXPECT_EQ(admin_routes::count_active_entries_for_endpoint(nested, "a"), 2u);
  EXPECT_EQ(admin_routes::count_active_entries_for_endpoint(nested, "b"), 0u);
}

}  // namespace
