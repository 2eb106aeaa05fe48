// The one way a test waits for something another thread or process does: ask again every
// few milliseconds until it holds or the deadline passes. The deadline is a bound against a
// hung test, never a measure of speed.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// True as soon as `done()` holds; false when it still does not once `limit` has passed.
template <class Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit
