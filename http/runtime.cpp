// Thread ownership of the runtime and the blocking pool.
#include "http/runtime.h"

#include <algorithm>

namespace http {

namespace {

unsigned core_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: a pool joined from a static destructor could wait on work
  // that needs objects already destroyed at exit.
  static auto* pool = new asio::thread_pool(std::max(4u, core_count()));
  return *pool;
}

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(std::max(2u, threads == 0 ? core_count() : threads))),
      thread_count_(std::max(2u, threads == 0 ? core_count() : threads)) {}

Runtime::~Runtime() { stop(); }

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
