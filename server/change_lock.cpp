#include "server/change_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace asio = boost::asio;

// A waiter sleeps on a timer of its own executor; the holder that hands the lock on marks it
// granted and wakes it there, so every timer call runs on the waiter's own thread.
struct ChangeLock::State {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;  // under the mutex
  };

  // The lock passes straight to the first waiter, so a newcomer cannot overtake it.
  void unlock() {
    std::unique_lock guard(mutex);
    if (waiters.empty()) {
      held = false;
      return;
    }
    std::shared_ptr<Waiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    guard.unlock();
    // An expiry in the past also wakes a wait that has not started yet.
    asio::post(next->wake.get_executor(), [next] { next->wake.expires_at(asio::steady_timer::time_point::min()); });
  }

  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

ChangeLock::Held::~Held() {
  if (state_) state_->unlock();
}

ChangeLock::ChangeLock() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<ChangeLock::Held> ChangeLock::acquire() {
  auto state = state_;
  auto waiter = std::make_shared<State::Waiter>(co_await asio::this_coro::executor);
  bool taken = false;
  {
    std::lock_guard guard(state->mutex);
    if (!state->held) {
      state->held = taken = true;
    } else {
      state->waiters.push_back(waiter);
    }
  }
  if (taken) co_return Held(std::move(state));
  // Ends when the lock is handed over, or when the waiting request is cancelled.
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard guard(state->mutex);
    // Handed over just as the request was cancelled: it holds the lock and gives it back
    // when it unwinds.
    if (waiter->granted) co_return Held(std::move(state));
    std::erase(state->waiters, waiter);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}
