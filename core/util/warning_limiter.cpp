// The warning limiter and the process-wide warning for dropped best-effort writes.
#include "core/util/warning_limiter.h"

#include "core/util/logging.h"

namespace util {

bool WarningLimiter::allow(std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(kind);
  if (it == last_.end()) {
    last_.emplace(std::string(kind), now);
    return true;
  }
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

void warn_dropped_write(std::string_view what, const Error& error) {
  static WarningLimiter limiter;
  if (!limiter.allow(what)) return;
  log(kServerTarget).warn("{} failed: {}", what, error.full_text());
}

}  // namespace util
