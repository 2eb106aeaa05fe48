#include "server/startup.h"

#include <boost/asio/co_spawn.hpp>

#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "server/app_state.h"
#include "core/auth/session.h"
#include "core/config/files.h"
#include "http/client.h"
#include "http/server.h"
#include "core/observability/request_log.h"
#include "server/routes.h"
#include "core/storage/schema.h"
#include "core/ui/web_dist.h"
#include "core/util/logging.h"

namespace startup {
namespace {

namespace asio = boost::asio;

// Collects the listener results: the first failure wins; success only when all ended well.
class ListenerSet {
 public:
  explicit ListenerSet(size_t count) : remaining_(count) {}

  // True when this result settled the outcome.
  bool finished(std::exception_ptr crash, util::Result<void> result) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    if (crash) {
      std::string what = "unknown fault";
      try {
        std::rethrow_exception(crash);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      settle(util::Error("listener task failed: " + what));
    } else if (!result) {
      settle(std::move(result));
    } else if (--remaining_ == 0) {
      settle(util::ok());
    }
    return done_;
  }

  util::Result<void> wait() { return outcome_.get_future().get(); }

 private:
  void settle(util::Result<void> result) {
    done_ = true;
    outcome_.set_value(std::move(result));
  }

  std::mutex mutex_;
  size_t remaining_;
  bool done_ = false;
  std::promise<util::Result<void>> outcome_;
};

}  // namespace

std::optional<uint16_t> parse_port_override(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

util::Result<asio::ip::tcp::endpoint> socket_addr(const std::optional<std::string>& host, uint16_t port) {
  std::string host_text = host.value_or("127.0.0.1");
  std::string text = host_text + ":" + std::to_string(port);
  auto refuse = [&] {
    return util::Error("invalid socket address syntax").wrap(fmt::format("无效监听地址: {}:{}", host_text, port));
  };
  // The text is split where a socket address puts its port: after "]" for IPv6, else at the
  // last colon, and the host part must then be an IPv4 literal.
  std::string_view address = std::string_view(text).substr(0, text.rfind(':'));
  boost::system::error_code ec;
  asio::ip::address ip;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    ip = asio::ip::make_address_v6(address.substr(1, address.size() - 2), ec);
  } else {
    ip = asio::ip::make_address_v4(address, ec);
  }
  if (ec) return refuse();
  return asio::ip::tcp::endpoint(ip, port);
}

uint64_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit still stops at the kernel's per-process ceiling (nr_open,
  // 1048576 by default), which a soft limit may not exceed.
  for (rlim_t wanted : {limit.rlim_max, static_cast<rlim_t>(1) << 20}) {
    if (limit.rlim_cur >= wanted || wanted > limit.rlim_max) continue;
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
      break;
    }
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

util::Result<void> run_gateway(http::Runtime& runtime) {
  const uint64_t descriptors = raise_descriptor_limit();
  util::log(util::kServerTarget).debug("open descriptor limit: {}", descriptors);
  auto port_override = parse_port_override(std::getenv("PORT"));
  auto loaded = config::load_or_init_config(port_override);
  if (!loaded) return loaded.error();
  if (auto db = storage::initialize_database(loaded->paths.db_path); !db) return db.error();
  // No request of this process has started yet: rows without an outcome were cut off by the
  // end of an earlier run.
  if (auto ended = observability::end_unfinished_requests(loaded->paths.db_path); !ended) {
    util::log(util::kServerTarget).warn("failed to end unfinished requests: {}", ended.error().full_text());
  } else if (*ended > 0) {
    util::log(util::kServerTarget).info("ended {} requests left unfinished by an earlier run", *ended);
  }

  auto web_dist = ui::resolve_web_dist();
  auto& log = util::log(util::kServerTarget);
  if (web_dist) {
    log.info("serving web ui from {}", web_dist->string());
  } else {
    log.warn("web ui dist not found; /ui will return 404 until frontend is built");
  }

  // The one outbound client, shared by every upstream call and the admin call-outs: one
  // multi handle per worker, so a call runs on the thread of the request that makes it.
  auto client = http::Client::create(runtime);
  if (!client) return client.error();

  AppStateParts parts;
  parts.http_client = std::make_shared<http::Client>(std::move(*client));
  auto http_section = loaded->config.effective_http();
  auto https_section = loaded->config.effective_https();
  parts.config = std::move(loaded->config);
  parts.paths = std::move(loaded->paths);
  parts.web_dist = std::move(web_dist);
  parts.version_check_registry_base_url = version_check_registry_base_url_from_env();
  parts.version_check_package_name = version_check_package_name_from_env();
  parts.sessions = std::make_shared<auth::SessionStore>();
  AppState state = make_app_state(std::move(parts));
  auto router = std::make_shared<const http::Router>(build_router(state));

  struct Listener {
    asio::ip::tcp::endpoint address;
    std::optional<config::HttpsConfig> tls;
  };
  std::vector<Listener> listeners;
  if (http_section) {
    auto address = socket_addr(http_section->host, http_section->port);
    if (!address) return address.error();
    listeners.push_back({*address, std::nullopt});
  }
  if (https_section) {
    auto address = socket_addr(https_section->host, https_section->port);
    if (!address) return address.error();
    listeners.push_back({*address, https_section});
  }
  if (listeners.empty()) return util::Error("没有可用的监听端口配置");

  auto set = std::make_shared<ListenerSet>(listeners.size());
  for (auto& listener : listeners) {
    auto task = listener.tls ? http::run_https_listener(listener.address, router, listener.tls->cert_path,
                                                        listener.tls->key_path)
                             : http::run_http_listener(listener.address, router);
    asio::co_spawn(runtime.executor(), std::move(task),
                   [set, &runtime](std::exception_ptr crash, util::Result<void> result) {
                     if (set->finished(crash, std::move(result))) runtime.io().stop();
                   });
  }
  // This thread serves as the first worker until the listeners' outcome is settled.
  runtime.run_first_here();
  return set->wait();
}

}  // namespace startup
