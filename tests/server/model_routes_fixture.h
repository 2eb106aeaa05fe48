// The client model routes' test fixture: a gateway whose wildcard key is off, two keys (one
// for every endpoint, one for "anthropic" only), and the road replaced by a stand-in that
// records what each route handed it; plus readers of the byte counters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api_keys/store.h"
#include "server/app_state.h"
#include "server/proxy/road.h"
#include "support/http_client.h"
#include "support/test_gateway.h"

namespace model_routes_test {

using testkit::fetch;
using testkit::FetchResponse;
using testkit::TestGateway;

struct Bytes {
  std::uint64_t total;
  CountMap by_endpoint;
  bool operator==(const Bytes&) const = default;
};

inline Bytes ingress(const AppState& state) {
  std::lock_guard lock(state.network_ingress_by_endpoint->mutex);
  return {state.network_ingress_bytes->load(), state.network_ingress_by_endpoint->map};
}

inline Bytes egress(const AppState& state) {
  std::lock_guard lock(state.network_egress_by_endpoint->mutex);
  return {state.network_egress_bytes->load(), state.network_egress_by_endpoint->map};
}

// The gateway with the wildcard key switched off (so a missing or unknown key is refused), one
// key for every endpoint and one for "anthropic" only. The road is replaced by a stand-in
// that records what it was handed and the ingress counters at that moment.
class ModelRoutes : public ::testing::Test {
 protected:
  explicit ModelRoutes(std::function<void(config::GatewayConfig&)> adjust = {},
                       testkit::TestServerOptions server = {})
      : gw(testkit::GatewayOptions{.adjust = std::move(adjust), .adjust_state = [this](AppState& state) {
          state.road_stand_in = std::make_shared<const road::RoadStandIn>([this](const road::RoadRequest& call) {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            ingress_at_call.push_back(ingress(call.state));
            return http::Response::json(200, util::Json{{"stand_in", true}});
          });
        }, .server = std::move(server)}) {
    const auto& paths = *gw.state().paths;
    auto keys = api_keys::list_api_keys(paths.db_path);
    EXPECT_TRUE(keys);
    for (const auto& item : *keys) {
      if (!item.is_wildcard) continue;
      EXPECT_TRUE(api_keys::update_api_key_settings(paths.db_path, item.id, false, std::nullopt, std::nullopt,
                                                    std::nullopt));
    }
    auto all = api_keys::create_api_key(paths.db_path, paths.home_dir, "all", std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
    auto anthropic = api_keys::create_api_key(paths.db_path, paths.home_dir, "anthropic only", std::nullopt,
                                              std::vector<std::string>{"anthropic"}, std::nullopt, std::nullopt);
    EXPECT_TRUE(all && anthropic);
    all_key = all->key;
    all_id = all->id;
    anthropic_key = anthropic->key;
  }

  FetchResponse post(const std::string& path, std::optional<std::string> body, std::vector<std::string> headers) {
    return fetch({.url = gw.url(path), .method = "POST", .body = std::move(body), .headers = std::move(headers)});
  }
  std::string bearer(const std::string& key) const { return "Authorization: Bearer " + key; }

  std::vector<road::RoadRequest> take_calls() {
    std::lock_guard lock(mutex);
    ingress_at_call.clear();
    return std::exchange(calls, {});
  }

  // What the stand-in records; declared before the gateway, so that they outlive it.
  std::mutex mutex;
  std::vector<road::RoadRequest> calls;
  std::vector<Bytes> ingress_at_call;
  TestGateway gw;
  std::string all_key;
  std::int64_t all_id = 0;
  std::string anthropic_key;
};

inline std::string key_refusal(const char* code, const char* message) {
  return util::dump_json(util::Json{{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace model_routes_test
