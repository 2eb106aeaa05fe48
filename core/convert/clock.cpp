// The real clock behind converted replies' `created` time.
#include "core/convert/clock.h"

#include "core/util/time.h"

namespace convert {

namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] int64_t unix_seconds() const noexcept override {
    int64_t ms = util::now_ms();
    // Floor division: a time before the epoch still rounds towards the past.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  }
};

}  // namespace

const Clock& system_clock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace convert
