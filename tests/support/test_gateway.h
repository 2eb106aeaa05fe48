// The whole gateway for tests: a private temporary QORA_HOME with its configuration and
// database, the shared state with its outbound client, and the real route table served on an ephemeral 127.0.0.1 port.
//
//   testkit::TestGateway gw([](config::GatewayConfig& c) { c.web_auth->enabled = true; });
//   auto res = testkit::fetch({.url = gw.url("/health")});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "core/config/types.h"
#include "http/runtime.h"
#include "core/version/version_check.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace testkit {

// The cache header of the gateway's replies that must never be stored.
inline constexpr const char* kNoStore = "no-store, no-cache, must-revalidate, max-age=0";

struct GatewayOptions {
  // May change the loaded configuration before the state is built (the change is saved, so
  // config.json and memory agree).
  std::function<void(config::GatewayConfig&)> adjust{};
  std::optional<std::filesystem::path> web_dist{};
  // How long the version check waits for the registry; a test whose registry stalls sets a
  // short wait instead of sitting through the real one.
  std::chrono::milliseconds version_check_timeout = version::kDefaultRegistryTimeout;
  // May change the state before the server is built on it (a route test's road stand-in).
  std::function<void(AppState&)> adjust_state{};
  // The listener's options: a test of a slow client makes its limits short.
  TestServerOptions server{};
};

class TestGateway {
 public:
  explicit TestGateway(GatewayOptions options);
  explicit TestGateway(std::function<void(config::GatewayConfig&)> adjust = {},
                       std::optional<std::filesystem::path> web_dist = std::nullopt);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  AppState& state() { return *state_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string url(std::string_view path) const { return server_->url(path); }
  TestServer& server() { return *server_; }

 private:
  // Removed last, once everything that used the files is gone.
  TempDir home_{"gateway"};
  // Runs the shared outbound client; declared before the state so that it outlives it.
  std::unique_ptr<http::Runtime> client_runtime_;
  // Built in the constructor once the home folder and the client are ready.
  std::optional<AppState> state_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace testkit
