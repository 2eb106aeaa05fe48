// The whole gateway for tests: a private temporary QORA_HOME with its configuration and
// database, the shared state with its outbound client, and the real route table served on an ephemeral 127.0.0.1 port.
//
//   qora_test::TestGateway gw([](config::GatewayConfig& c) { c.web_auth->enabled = true; });
//   auto res = qora_test::fetch({.url = gw.url("/health")});
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "core/config/types.h"
#include "http/runtime.h"
#include "support/http_server.h"

namespace qora_test {

class TestGateway {
 public:
  // `adjust` may change the loaded configuration before the state is built (the change is
  // saved, so config.json and memory agree); `adjust_state` may change the state before the
  // server is built on it.
  explicit TestGateway(std::function<void(config::GatewayConfig&)> adjust = {},
                       std::optional<std::filesystem::path> web_dist = std::nullopt,
                       std::function<void(AppState&)> adjust_state = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  AppState& state() { return state_; }
  const std::filesystem::path& home() const { return home_; }
  std::string url(std::string_view path) const { return server_->url(path); }
  TestServer& server() { return *server_; }

 private:
  std::filesystem::path home_;
  // Runs the shared outbound client; declared before the state so that it outlives it.
  std::unique_ptr<http::Runtime> client_runtime_;
  AppState state_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace qora_test
