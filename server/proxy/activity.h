// In-flight accounting of proxied model requests: one `RequestActivityGuard` per request
// holds its counts (total, per endpoint, address, session, endpoint and address, endpoint and
// session, gateway key) and gives them back exactly once when it is destroyed, whichever way
// the request ends. The per-key count also enforces a key's concurrency limit: the test and
// the increment happen under the one lock of that map, so two requests can never both take
// the last free place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "server/app_state.h"

namespace road {

using KeyCountMap = std::map<std::int64_t, std::uint64_t>;

// The per-key limit refused the request; `current` is the key's in-flight count then.
struct ConcurrencyRefusal {
  std::uint64_t current = 0;
};

class RequestActivityGuard {
 public:
  // Counts the request everywhere it belongs, without a limit check.
  RequestActivityGuard(const AppState& state, std::string endpoint, std::optional<std::string> client_address,
                       std::optional<std::string> session_id, std::optional<std::int64_t> api_key_id);

  // As the constructor, but first refuses the request when the key already has `key_limit`
  // requests in flight. A limit below 1, or no key or limit, means no limit (the key is
  // still counted).
  static util::Result<RequestActivityGuard, ConcurrencyRefusal> try_new_with_concurrency_check(
      const AppState& state, std::string endpoint, std::optional<std::string> client_address,
      std::optional<std::string> session_id, std::optional<std::int64_t> api_key_id,
      std::optional<std::int64_t> key_limit);

  RequestActivityGuard(RequestActivityGuard&& other) noexcept;
  RequestActivityGuard& operator=(RequestActivityGuard&& other) noexcept;
  RequestActivityGuard(const RequestActivityGuard&) = delete;
  RequestActivityGuard& operator=(const RequestActivityGuard&) = delete;
  ~RequestActivityGuard();

  const std::string& endpoint() const { return endpoint_; }

 private:
  struct KeyAlreadyCounted {};
  RequestActivityGuard(const AppState& state, std::string endpoint, std::optional<std::string> client_address,
                       std::optional<std::string> session_id, std::optional<std::int64_t> api_key_id,
                       KeyAlreadyCounted);
  void hold(const AppState& state);
  void count_request();
  void release() noexcept;

  std::optional<std::int64_t> api_key_id_;
  std::string endpoint_;
  std::optional<std::string> client_address_;
  std::optional<std::string> session_id_;
  // The counters, kept alive by the guard (a streamed reply may outlive its handler) with
  // one reference to the state's members.
  std::shared_ptr<AppStateShared> state_;
  bool held_ = false;
};

}  // namespace road
