#include "support/test_gateway.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "auth/session.h"
#include "config/files.h"
#include "http/runtime.h"
#include "routes.h"
#include "storage/schema.h"

namespace qora_test {

namespace {

// Waits until every thread of the blocking pool has finished what it was running. A handler's
// blocking task lets go of the connection's executor only after its result was handed back,
// so without this a test that ends right after a reply could destroy the server's io_context
// while a pool thread still holds one of its executors.
void drain_blocking_pool() {
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  auto meeting = std::make_shared<Rendezvous>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(http::blocking_pool(), [meeting, threads, deadline] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      // Each pool thread holds one of these until all have arrived, so each has finished its
      // earlier work.
      meeting->changed.wait_until(lock, deadline, [&] { return meeting->arrived == threads; });
      ++meeting->left;
      meeting->changed.notify_all();
    });
  }
  std::unique_lock lock(meeting->mutex);
  meeting->changed.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return meeting->left == threads; });
}

}  // namespace

TestGateway::TestGateway(std::function<void(config::GatewayConfig&)> adjust,
                         std::optional<std::filesystem::path> web_dist) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qora-gateway-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;

  // Loading reads QORA_HOME; set it only for the load so tests never touch the user's home.
  const char* old_home = std::getenv("QORA_HOME");
  std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("QORA_HOME", home_.c_str(), 1);
  auto loaded = config::load_or_init_config(std::nullopt);
  if (saved) ::setenv("QORA_HOME", saved->c_str(), 1);
  else ::unsetenv("QORA_HOME");
  if (!loaded) throw std::runtime_error(loaded.error().full_text());
  if (adjust) {
    adjust(loaded->config);
    if (auto saved_config = config::save_config(loaded->paths, loaded->config); !saved_config) {
      throw std::runtime_error(saved_config.error().full_text());
    }
  }
  if (auto db = storage::initialize_database(loaded->paths.db_path); !db) throw std::runtime_error(db.error().full_text());

  AppStateParts parts;
  parts.config = std::move(loaded->config);
  parts.paths = std::move(loaded->paths);
  parts.web_dist = std::move(web_dist);
  parts.sessions = std::make_shared<auth::SessionStore>();
  state_ = make_app_state(std::move(parts));
  server_ = std::make_unique<TestServer>(build_router(state_));
}

TestGateway::~TestGateway() {
  drain_blocking_pool();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

}  // namespace qora_test
