// The asynchronous runtime every network task runs on: one event loop per core, each an
// io_context run by its own thread, plus a separate pool for work that blocks (SQLite,
// file reads) so the loops never wait on it, and a small one for long computations
// (scrypt) so they never hold up that blocking work. A connection is handed to one worker
// when it is accepted and lives there for its whole life: its reads, its writes, its
// handler and the outbound calls that handler makes all run on that worker's thread, so
// nothing on a request's road needs a lock or a cross-thread hand-off.
//
//   http::Runtime rt;                       // one worker per core of the affinity mask
//   auto r = rt.block_on(start_up());       // runs a coroutine to completion on worker 0
//
//   // inside any coroutine on the runtime:
//   auto work = [db] { return query(db); };
//   auto rows = co_await http::run_blocking(std::move(work));
//
// Name a capturing lambda before the co_await, as above: g++ 12 destroys the
// captures of a lambda written inside a co_await operand twice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

// The number of cores this process may run on (its CPU affinity mask), at least one.
unsigned usable_cores();

// The process-wide pool for blocking work: two threads, created on first use. Nothing on a
// request's road blocks; admin writes, file reads and rare fallbacks come here.
asio::thread_pool& blocking_pool();
// The process-wide pool for long CPU-bound work: two threads, so at most two such runs
// (16 MiB each for a password hash) go at once and the others queue.
inline constexpr unsigned kComputeThreads = 2;
asio::thread_pool& compute_pool();

// Names the calling thread (at most 15 characters are kept), as /proc/PID/task/*/comm and
// debuggers show it.
void name_this_thread(const char* name);
// Names each of the `threads` threads of a freshly made `pool` "<prefix>-<index>". Blocks
// until every thread has taken its name; call it before the pool is given any work.
void name_pool_threads(asio::thread_pool& pool, unsigned threads, const char* prefix);
// Runs `fn` once on each of the `threads` threads of `pool`, without waiting for it. The
// threads wait for one another before running it, so call it only when the pool is idle.
void on_each_thread(asio::thread_pool& pool, unsigned threads, const std::function<void()>& fn);
// on_each_thread for the blocking and compute pools that exist (one never used is not made).
void on_every_pool_thread(const std::function<void()>& fn);

namespace detail {

// Posts `fn` to `pool` and completes on the caller's executor with (exception,
// value). Written without a coroutine so that `fn` has exactly one owner at a
// time: the pool task.
template <class R, class F, class Token>
auto async_run_blocking(asio::thread_pool& pool, F fn, Token&& token) {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Value>)>(
      [&pool](auto handler, F work) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [work = std::move(work), handler = std::move(handler),
                                     guard = std::move(guard)]() mutable {
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              value.emplace(true);
            } else {
              value.emplace(work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // The guard travels with the completion and is released on the caller's
          // thread: released here, it could outlive a runtime already torn down.
          auto ex = guard.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value),
                              guard = std::move(guard)]() mutable {
            auto held = std::move(guard);
            std::move(handler)(error, std::move(value));
          });
        });
      },
      token, std::move(fn));
}

}  // namespace detail

// Returns once every task the blocking and compute pools were running when called has
// finished (at once for a pool never used). Blocks the calling thread; never call it from a
// pool thread.
void wait_for_blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. The caller's request still waits for the work in
// sequence; only the network thread is freed meanwhile. An exception thrown by
// `fn` is rethrown in the awaiting coroutine. The wait cannot be cancelled: the
// awaiting coroutine stays suspended until `fn` has returned.
template <class F>
auto run_on_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto value = co_await detail::async_run_blocking<R>(pool, std::move(fn), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_on_pool(blocking_pool(), std::move(fn));
}

// Runs `fn` like run_blocking, on the compute pool instead: for long CPU-bound work
// (password hashing) that must neither wait behind the blocking pool's SQLite calls
// nor occupy its threads.
template <class F>
auto run_compute(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_on_pool(compute_pool(), std::move(fn));
}

class Runtime {
 public:
  // threads == 0 means one worker per usable core.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the workers, joins their threads, waits for running blocking tasks
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Worker 0: where block_on and the listeners run.
  asio::io_context& io() { return workers_.front()->io; }
  asio::any_io_executor executor() { return io().get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }
  asio::io_context& worker(unsigned index) { return workers_.at(index)->io; }
  // Where a new connection lives, counted there for as long as the slot is held (the
  // connection's coroutine holds it for the connection's life). Move-only.
  class ConnectionSlot {
   public:
    ConnectionSlot(asio::any_io_executor executor, std::atomic<unsigned>* count, unsigned index)
        : executor_(std::move(executor)), count_(count), index_(index) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : executor_(std::move(other.executor_)), count_(std::exchange(other.count_, nullptr)), index_(other.index_) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
    }
    const asio::any_io_executor& executor() const { return executor_; }
    unsigned index() const { return index_; }

   private:
    asio::any_io_executor executor_;
    std::atomic<unsigned>* count_;
    unsigned index_;
  };
  // Places a new connection: on the calling worker while it holds no more connections than
  // the least busy worker, otherwise on the least busy one (in turn among equals). A
  // connection served where it was accepted skips a wake-up of another thread before its
  // first request is read; the counts keep held connections spread evenly. Any thread.
  ConnectionSlot place_connection();

  // The runtime and worker index whose thread calls this; a null runtime on any other
  // thread (a blocking-pool task, a test's main thread).
  struct Place {
    Runtime* runtime = nullptr;
    unsigned index = 0;
  };
  static Place current();

  // Runs `task` on the calling worker's thread once its loop has nothing ready and is about to
  // sleep, or, on a worker that stays busy, within about a millisecond; the same task
  // asked for twice before it runs runs once. For work that must not hold up what is ready
  // now but must not wait long either, such as waking another thread (on a VM a wake-up
  // costs several microseconds, and the woken thread then competes with the road). False
  // on a thread that is no runtime worker: the caller then does the work itself.
  static bool before_sleep(void (*task)());

  // Starts the worker threads (idempotent). They run until stop().
  void start();
  // Runs worker 0 on the calling thread, which takes its name and place, and the others on
  // threads of their own (as start() does), until worker 0's io_context is stopped; for a
  // main thread that has nothing else to do. The other workers run on until stop().
  void run_first_here();
  // Stops every worker and joins the threads. Pending coroutines are destroyed with
  // the io_contexts (when the Runtime is destroyed).
  void stop();

  // Runs `task` on worker 0 (starting the threads if needed) and blocks the calling
  // thread until it finishes; returns its value or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    start();
    std::promise<T> done;
    auto result = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io(), std::move(task), [&done](std::exception_ptr e) {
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
      asio::co_spawn(io(), wrapped(std::move(task)), [&done](std::exception_ptr e, std::optional<T> value) {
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
  struct Worker {
    // Open connections placed here; declared before `io` so that it outlives the
    // connections destroyed with the io_context.
    std::atomic<unsigned> connections{0};
    // One thread runs it: Asio then skips the locking a shared io_context needs.
    asio::io_context io{1};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  // Runs worker `index` on the calling thread until its io_context stops.
  void run_worker(unsigned index);
  void start_from(unsigned first);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  bool started_ = false;
};

}  // namespace http
