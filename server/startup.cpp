#include "server/startup.h"

// Process start-up and the stop on SIGTERM or SIGINT.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
#include "core/observability/log_writer.h"
#include "core/observability/request_log.h"
#include "server/routes.h"
#include "core/storage/connection.h"
#include "core/storage/schema.h"
#include "core/ui/web_dist.h"
#include "core/util/logging.h"

namespace startup {
namespace {

namespace asio = boost::asio;

// Collects the listener results: the first failure wins; success only when all ended well, or
// when a stop ends them and has let the requests in flight finish.
class ListenerSet {
 public:
  explicit ListenerSet(size_t count) : remaining_(count) {}

  // True when this result settled the outcome.
  bool finished(std::exception_ptr crash, util::Result<void> result) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    // Listeners ended by a stop settle nothing: the stop does, once the requests are done.
    if (stopping_ && !crash && result) return false;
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

  void begin_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // True when the stop settled the outcome (no listener failed first).
  bool stopped() {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    settle(util::ok());
    return true;
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  void settle(util::Result<void> result) {
    done_ = true;
    outcome_.set_value(std::move(result));
  }

  std::mutex mutex_;
  size_t remaining_;
  bool done_ = false;
  bool stopping_ = false;
  std::promise<util::Result<void>> outcome_;
};

// How often a stop looks whether the requests in flight are done: their counter wakes nobody,
// and a stop is no time to add a waiter to every request's road.
constexpr std::chrono::milliseconds kStopLook{10};

// Waits until no model request is in flight, or until `grace` has passed; returns how many
// are still in flight.
asio::awaitable<std::uint64_t> requests_finished(std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                                                 std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer look(co_await asio::this_coro::executor);
  while (in_flight->load() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    look.expires_after(std::min<std::chrono::steady_clock::duration>(kStopLook, deadline - now));
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return in_flight->load();
}

// On SIGTERM or SIGINT: the listeners stop accepting (their sockets close), the requests in
// flight get up to `grace` to finish, then the outcome is settled and worker 0 stopped.
asio::awaitable<void> stop_on_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<ListenerSet> set,
                                     std::shared_ptr<std::vector<asio::cancellation_signal>> listeners,
                                     std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                                     std::chrono::milliseconds grace, http::Runtime& runtime) {
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto& log = util::log(util::kServerTarget);
  set->begin_stop();
  for (auto& listener : *listeners) listener.emit(asio::cancellation_type::terminal);
  log.info("signal {}: stopping; waiting up to {} ms for {} requests in flight", number, grace.count(),
           in_flight->load());
  const std::uint64_t left = co_await requests_finished(std::move(in_flight), grace);
  if (left > 0) log.warn("{} requests were still running when the grace ended", left);
  if (set->stopped()) runtime.io().stop();
}

// The end of a stop, once worker 0 has returned: the other workers stop too (nothing of a
// request runs any more), the log writer commits what it holds, and the rows of requests that
// were still running get the outcome a crash would have left them.
void finish_stop(http::Runtime& runtime, const AppState& state) {
  auto& log = util::log(util::kServerTarget);
  runtime.stop();
  if (state.log_writer && !state.log_writer->flush(std::chrono::milliseconds(2 * storage::kBusyTimeoutMs))) {
    log.warn("request log writes still queued at the stop are lost");
  }
  if (auto ended = observability::end_unfinished_requests(state.paths->db_path); !ended) {
    log.warn("failed to end unfinished requests: {}", ended.error().full_text());
  } else if (*ended > 0) {
    log.info("ended {} requests still running at the stop", *ended);
  }
  log.info("gateway stopped");
}

}  // namespace

std::chrono::milliseconds stop_grace(const char* value) {
  if (value == nullptr) return kStopGrace;
  std::string_view text(value);
  if (text.empty() || text.size() > 9) return kStopGrace;
  std::int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kStopGrace;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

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
  // Emitted on worker 0, where the listeners run, to end them.
  auto cancels = std::make_shared<std::vector<asio::cancellation_signal>>(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& listener = listeners[i];
    auto task = listener.tls ? http::run_https_listener(listener.address, router, listener.tls->cert_path,
                                                        listener.tls->key_path)
                             : http::run_http_listener(listener.address, router);
    asio::co_spawn(runtime.executor(), std::move(task),
                   asio::bind_cancellation_slot((*cancels)[i].slot(), [set, &runtime](std::exception_ptr crash,
                                                                                       util::Result<void> result) {
                     if (set->finished(crash, std::move(result))) runtime.io().stop();
                   }));
  }
  // Installed before any worker runs: from here on these signals stop the gateway instead of
  // killing it.
  auto signals = std::make_shared<asio::signal_set>(runtime.io(), SIGTERM, SIGINT);
  asio::co_spawn(runtime.executor(),
                 stop_on_signal(signals, set, cancels, state.active_requests, stop_grace(std::getenv("QORA_STOP_GRACE_MS")),
                                runtime),
                 asio::detached);
  // This thread serves as the first worker until the listeners' outcome is settled.
  runtime.run_first_here();
  util::Result<void> outcome = set->wait();
  if (outcome && set->stopping()) finish_stop(runtime, state);
  return outcome;
}

}  // namespace startup
