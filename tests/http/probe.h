// Shared bits of the server tests: a probe that handlers report to from the
// server's threads, a finaliser that counts its one run, and the kit's bounded wait.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/poll.h"

namespace http_test {

namespace asio = boost::asio;

struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> finalised{0};
  std::atomic<bool> release{false};
};

// Counts one run in its destructor; shared by the handler's captures so copies
// and moves of them never count twice.
struct Finaliser {
  explicit Finaliser(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  ~Finaliser() { ++probe->finalised; }
  Finaliser(const Finaliser&) = delete;
  Finaliser& operator=(const Finaliser&) = delete;
  std::shared_ptr<Probe> probe;
};

using testkit::wait_until;

// Inside a handler: waits (in small steps) until the test sets `release`, at most
// about `limit`; true when released.
inline asio::awaitable<bool> await_release(std::shared_ptr<Probe> probe,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!probe->release) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Inside a handler: sleeps for a long time (until cancelled).
inline asio::awaitable<void> sleep_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace http_test
