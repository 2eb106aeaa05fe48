#include "support/test_gateway.h"

#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "core/auth/session.h"
#include "core/config/files.h"
#include "http/client.h"
#include "http/runtime.h"
#include "server/routes.h"
#include "core/storage/schema.h"

namespace testkit {

TestGateway::TestGateway(std::function<void(config::GatewayConfig&)> adjust,
                         std::optional<std::filesystem::path> web_dist)
    : TestGateway(GatewayOptions{std::move(adjust), std::move(web_dist)}) {}

TestGateway::TestGateway(GatewayOptions options) {
  // Loading reads QORA_HOME; set it only for the load so tests never touch the user's home.
  auto loaded = [&] {
    ScopedEnv home("QORA_HOME", home_.path().string());
    return config::load_or_init_config(std::nullopt);
  }();
  if (!loaded) throw std::runtime_error(loaded.error().full_text());
  if (options.adjust) {
    options.adjust(loaded->config);
    if (auto saved_config = config::save_config(loaded->paths, loaded->config); !saved_config) {
      throw std::runtime_error(saved_config.error().full_text());
    }
  }
  if (auto db = storage::initialize_database(loaded->paths.db_path); !db) throw std::runtime_error(db.error().full_text());

  client_runtime_ = std::make_unique<http::Runtime>(2);
  client_runtime_->start();
  // No proxies from the environment: tests talk to loopback only.
  auto client = http::Client::create(client_runtime_->executor(), http::ClientOptions{});
  if (!client) throw std::runtime_error(client.error().full_text());

  AppStateParts parts;
  parts.http_client = std::make_shared<http::Client>(std::move(*client));
  parts.config = std::move(loaded->config);
  parts.paths = std::move(loaded->paths);
  parts.web_dist = std::move(options.web_dist);
  parts.sessions = std::make_shared<auth::SessionStore>();
  // The version-check settings come from the environment, as at a real start.
  parts.version_check_registry_base_url = version_check_registry_base_url_from_env();
  parts.version_check_package_name = version_check_package_name_from_env();
  parts.version_check_timeout = options.version_check_timeout;
  state_.emplace(make_app_state(std::move(parts)));
  if (options.adjust_state) options.adjust_state(*state_);
  server_ = std::make_unique<TestServer>(build_router(*state_), std::move(options.server));
}

TestGateway::~TestGateway() {
  // The client runs on its own runtime and completes calls on the server's. Its threads stop
  // first, so nothing is handed to the server once that is torn down; the server's
  // coroutines then end (and may queue cleanup on the stopped client runtime). The client and
  // its runtime are parked for the rest of the test process: destroying them would run that
  // queued cleanup against server state that no longer exists.
  client_runtime_->stop();
  server_.reset();
  struct Parked {
    std::shared_ptr<http::Client> client;
    std::unique_ptr<http::Runtime> runtime;
  };
  static std::mutex parked_mutex;
  static auto* parked = new std::vector<Parked>();
  {
    std::lock_guard lock(parked_mutex);
    parked->push_back({std::move(state_->http_client), std::move(client_runtime_)});
  }
}

}  // namespace testkit
