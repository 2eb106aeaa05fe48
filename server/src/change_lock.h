// The lock that serialises configuration changes from snapshot to replacement, so that two
// overlapping admin changes cannot start from the same snapshot and undo each other. Waiting
// holds no thread: a waiter is a pending receive on a one-token channel, resumed on its own
// executor when the token comes back. Proxied requests never take it.
//
//   auto held = co_await state.config_changes->acquire();
//   auto snapshot = config_snapshot(state);  ... replace_config(state, next) ...
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

class ChangeLock {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Gives the token back when it is destroyed (or moved from and then destroyed, never twice).
  class Held {
   public:
    explicit Held(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    std::shared_ptr<Channel> channel_;
  };

  ChangeLock();

  // Completes once the caller holds the lock; waiters are served in arrival order. A waiter
  // whose request is cancelled meanwhile leaves the queue without taking the token.
  boost::asio::awaitable<Held> acquire();

 private:
  std::shared_ptr<Channel> channel_;
};
