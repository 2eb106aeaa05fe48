// The lock that serialises configuration changes from snapshot to replacement, so that two
// overlapping admin changes cannot start from the same snapshot and undo each other. Waiting
// holds no thread: a waiter sleeps on a timer of its own executor until the lock is handed to
// it, and the lock starts no threads of its own. Proxied requests never take it.
//
//   auto held = co_await state.config_changes->acquire();
//   auto snapshot = config_snapshot(state);  ... replace_config(state, next) ...
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

class ChangeLock {
 public:
  struct State;

  // Hands the lock on when it is destroyed (or moved from and then destroyed, never twice).
  class Held {
   public:
    explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    std::shared_ptr<State> state_;
  };

  ChangeLock();

  // Completes once the caller holds the lock; waiters are served in arrival order. A waiter
  // whose request is cancelled meanwhile leaves the queue without taking the lock.
  boost::asio::awaitable<Held> acquire();

 private:
  std::shared_ptr<State> state_;
};
