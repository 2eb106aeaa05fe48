// Keeps a warning that could repeat on every request from flooding the log: each kind of
// warning is let through at most once per interval (10 s unless given), the rest are skipped.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace util {

class WarningLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WarningLimiter(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // True when a warning of `kind` may be written at `now`; the first of each kind always may.
  // Safe to call from any thread.
  bool allow(std::string_view kind, Clock::time_point now = Clock::now());

 private:
  Clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

// Logs a write the caller goes on without (an event, a best-effort row) on the server target:
// "{what} failed: {error}", at most once per 10 s per `what`, process-wide.
void warn_dropped_write(std::string_view what, const Error& error);

}  // namespace util
