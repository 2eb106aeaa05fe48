// The asynchronous runtime every network task runs on: one io_context driven by a
// fixed set of threads, plus a separate pool for work that blocks (SQLite, scrypt,
// file reads) so the network threads never wait on it.
//
//   http::Runtime rt;                       // one thread per core, at least two
//   auto r = rt.block_on(start_up());       // runs a coroutine to completion
//
//   // inside any coroutine on the runtime:
//   auto rows = co_await http::run_blocking([db] { return query(db); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

// The process-wide pool for blocking work. Created on first use with one thread per
// core (at least four), so a few slow SQLite calls cannot starve the others.
asio::thread_pool& blocking_pool();

// Returns once every task the blocking pool was running when called has finished (at
// once when the pool was never used). Blocks the calling thread; never call it from a
// pool thread.
void wait_for_blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. The caller's request still waits for the work in
// sequence; only the network thread is freed meanwhile. An exception thrown by
// `fn` is rethrown in the awaiting coroutine. `fn` is moved into the pool task and
// owns what it uses: it may outlive the awaiting coroutine if that one is cancelled.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The pool task is named before the co_await: g++ 12 destroys a temporary that lives in a
  // co_await expression twice, which would free the moved-in captures twice.
  if constexpr (std::is_void_v<R>) {
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
      fn();
      co_return;
    };
    co_await asio::co_spawn(blocking_pool().get_executor(), std::move(task), asio::use_awaitable);
  } else {
    // Wrapped in an optional because the spawn machinery needs a default-constructible
    // value, which Result<T> is not.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    auto value = co_await asio::co_spawn(blocking_pool().get_executor(), std::move(task), asio::use_awaitable);
    co_return std::move(*value);
  }
}

class Runtime {
 public:
  // threads == 0 means one per processor core; never fewer than two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the io_context, joins its threads, waits for running blocking tasks
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  unsigned thread_count() const { return thread_count_; }

  // Starts the worker threads (idempotent). They run until stop().
  void start();
  // Stops the io_context and joins the threads. Pending coroutines are destroyed
  // with the io_context (when the Runtime is destroyed).
  void stop();

  // Runs `task` on the runtime (starting the threads if needed) and blocks the
  // calling thread until it finishes; returns its value or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    start();
    std::promise<T> done;
    auto result = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value();
        }
      });
    } else {
      auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
      };
      asio::co_spawn(io_, wrapped(std::move(task)), [&done](std::exception_ptr e, std::optional<T> value) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value(std::move(*value));
        }
      });
    }
    return result.get();
  }

 private:
  asio::io_context io_;
  unsigned thread_count_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace http
