// Thread ownership of the runtime and the blocking pool.
#include "http/runtime.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>

namespace http {

namespace {

unsigned core_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

unsigned blocking_thread_count() { return std::max(4u, core_count()); }

std::atomic<bool> blocking_pool_made{false};
std::atomic<bool> compute_pool_made{false};

// One task per pool thread, each holding its thread until all have started: once they
// have, every thread has finished whatever it was running before.
void wait_for_pool(asio::thread_pool& pool, unsigned threads) {
  auto all_started = std::make_shared<std::latch>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [all_started] { all_started->arrive_and_wait(); });
  }
  all_started->wait();
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: a pool joined from a static destructor could wait on work
  // that needs objects already destroyed at exit.
  static auto* pool = [] {
    blocking_pool_made = true;
    return new asio::thread_pool(blocking_thread_count());
  }();
  return *pool;
}

asio::thread_pool& compute_pool() {
  // Leaked for the same reason as the blocking pool.
  static auto* pool = [] {
    compute_pool_made = true;
    return new asio::thread_pool(kComputeThreads);
  }();
  return *pool;
}

void wait_for_blocking_pool() {
  if (blocking_pool_made) wait_for_pool(blocking_pool(), blocking_thread_count());
  if (compute_pool_made) wait_for_pool(compute_pool(), kComputeThreads);
}

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(std::max(2u, threads == 0 ? core_count() : threads))),
      thread_count_(std::max(2u, threads == 0 ? core_count() : threads)) {}

Runtime::~Runtime() {
  stop();
  // A blocking task finishing right now still holds an executor of this io_context (the
  // one its awaiting coroutine resumes on) and drops it after handing over its result;
  // the io_context must outlive that.
  wait_for_blocking_pool();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  threads_.reserve(thread_count_);
  for (unsigned i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take the whole thread down with it.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace http
