// Thread ownership of the workers and the blocking pool.
#include "http/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <memory>
#include <string>

namespace http {

namespace {

// Nothing on a request's road blocks, so two threads carry the admin work, file reads and
// rare fallbacks that do.
constexpr unsigned kBlockingThreads = 2;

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

// Set on each worker thread for its whole life.
thread_local Runtime::Place this_thread_place;

// The worker's tasks waiting for it to run out of work (see Runtime::before_sleep), and when
// the first of them was asked for.
thread_local std::vector<void (*)()> before_sleep_tasks;
thread_local std::chrono::steady_clock::time_point before_sleep_asked;

// The longest a busy worker keeps its before-sleep tasks waiting.
constexpr auto kLongestBeforeSleep = std::chrono::milliseconds(1);
// Handlers a worker runs between two looks at the clock.
constexpr std::size_t kBusyTurns = 64;

// Each task leaves the list before it runs: one that throws is not run again, and one that
// asks for another gets it run here too.
void run_before_sleep_tasks() {
  while (!before_sleep_tasks.empty()) {
    const auto task = before_sleep_tasks.back();
    before_sleep_tasks.pop_back();
    task();
  }
}

// Runs a worker's loop, polling briefly before it sleeps. Going to sleep and being woken by
// the kernel costs a loaded round trip tens of microseconds twice over (the provider's answer
// and the client's next request each wake the worker). So while the worker's sleeps have been
// short (the next event came within kMaxSpin of the last) it checks for events without
// blocking for a while before it sleeps: the window starts at kFirstSpin, doubles after each
// short sleep up to kMaxSpin and drops to nothing after a long one. Traffic whose events are
// far apart (an idle gateway, a provider streaming a token every few milliseconds) never polls.
// Handlers run up to kBusyTurns at a time, so the before-sleep tasks get their turn right before
// a sleep, or once they have waited kLongestBeforeSleep on a worker that never sleeps.
void run_polling_briefly(asio::io_context& io) {
  using clock = std::chrono::steady_clock;
  constexpr auto kFirstSpin = std::chrono::microseconds(10);
  constexpr auto kMaxSpin = std::chrono::microseconds(200);
  clock::duration spin{};
  auto last_event = clock::now();
  while (!io.stopped()) {
    std::size_t ran = 0;
    while (ran < kBusyTurns && io.poll_one() > 0) ++ran;
    if (ran > 0) {
      last_event = clock::now();
      if (!before_sleep_tasks.empty() && last_event - before_sleep_asked >= kLongestBeforeSleep) {
        run_before_sleep_tasks();
      }
      continue;
    }
    if (spin > clock::duration::zero() && clock::now() - last_event < spin) continue;
    if (!before_sleep_tasks.empty()) {
      run_before_sleep_tasks();
      continue;  // a task may have made work ready
    }
    io.run_one();
    const auto now = clock::now();
    const auto gap = now - last_event;
    last_event = now;
    if (gap > kMaxSpin) {
      spin = clock::duration::zero();
    } else {
      spin = spin == clock::duration::zero() ? clock::duration(kFirstSpin)
                                             : std::min<clock::duration>(spin * 2, kMaxSpin);
    }
  }
}

}  // namespace

unsigned usable_cores() {
  // The affinity mask, not the machine: a process pinned to two cores of eight (taskset,
  // a container's cpuset) gets two loops, not eight threads fighting over two cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: a pool joined from a static destructor could wait on work
  // that needs objects already destroyed at exit.
  static auto* pool = [] {
    blocking_pool_made = true;
    auto* made = new asio::thread_pool(kBlockingThreads);
    name_pool_threads(*made, kBlockingThreads, "blocking");
    return made;
  }();
  return *pool;
}

asio::thread_pool& compute_pool() {
  // Leaked for the same reason as the blocking pool.
  static auto* pool = [] {
    compute_pool_made = true;
    auto* made = new asio::thread_pool(kComputeThreads);
    name_pool_threads(*made, kComputeThreads, "compute");
    return made;
  }();
  return *pool;
}

void name_this_thread(const char* name) {
  // The kernel keeps 15 characters and refuses longer names outright.
  char kept[16] = {};
  std::snprintf(kept, sizeof kept, "%s", name);
  pthread_setname_np(pthread_self(), kept);
}

void name_pool_threads(asio::thread_pool& pool, unsigned threads, const char* prefix) {
  // Each task holds its thread until all have started, so each lands on a thread of its own.
  auto all_started = std::make_shared<std::latch>(threads);
  auto next = std::make_shared<std::atomic<unsigned>>(0);
  const std::string base = prefix;
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [all_started, next, base] {
      name_this_thread((base + "-" + std::to_string(next->fetch_add(1))).c_str());
      all_started->arrive_and_wait();
    });
  }
  all_started->wait();
}

void on_each_thread(asio::thread_pool& pool, unsigned threads, const std::function<void()>& fn) {
  auto all_started = std::make_shared<std::latch>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [all_started, fn] {
      all_started->arrive_and_wait();
      fn();
    });
  }
}

void on_every_pool_thread(const std::function<void()>& fn) {
  if (blocking_pool_made) on_each_thread(blocking_pool(), kBlockingThreads, fn);
  if (compute_pool_made) on_each_thread(compute_pool(), kComputeThreads, fn);
}

void wait_for_blocking_pool() {
  if (blocking_pool_made) wait_for_pool(blocking_pool(), kBlockingThreads);
  if (compute_pool_made) wait_for_pool(compute_pool(), kComputeThreads);
}

Runtime::Runtime(unsigned threads) {
  const unsigned count = threads == 0 ? usable_cores() : threads;
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // A worker's event loop makes its descriptors (epoll, wake-up, timer) now rather than with
    // its first connection, when the process may have run out of them: the listener handing
    // that connection over would then fail.
    asio::steady_timer make_reactor(workers_.back()->io);
  }
}

Runtime::~Runtime() {
  stop();
  // A blocking task finishing right now still holds an executor of a worker (the one its
  // awaiting coroutine resumes on) and drops it after handing over its result; the
  // io_contexts must outlive that.
  wait_for_blocking_pool();
}

Runtime::ConnectionSlot Runtime::place_connection() {
  const unsigned n = thread_count();
  unsigned least = std::numeric_limits<unsigned>::max();
  for (const auto& w : workers_) least = std::min(least, w->connections.load(std::memory_order_relaxed));
  unsigned index = 0;
  const Place here = current();
  if (here.runtime == this && workers_[here.index]->connections.load(std::memory_order_relaxed) <= least) {
    index = here.index;
  } else {
    const unsigned first = next_.fetch_add(1, std::memory_order_relaxed) % n;
    index = first;
    for (unsigned step = 0; step < n; ++step) {
      const unsigned candidate = (first + step) % n;
      if (workers_[candidate]->connections.load(std::memory_order_relaxed) <= least) {
        index = candidate;
        break;
      }
    }
  }
  Worker& w = *workers_[index];
  w.connections.fetch_add(1, std::memory_order_relaxed);
  return ConnectionSlot(w.io.get_executor(), &w.connections, index);
}

Runtime::Place Runtime::current() { return this_thread_place; }

bool Runtime::before_sleep(void (*task)()) {
  if (this_thread_place.runtime == nullptr) return false;
  if (before_sleep_tasks.empty()) before_sleep_asked = std::chrono::steady_clock::now();
  if (std::find(before_sleep_tasks.begin(), before_sleep_tasks.end(), task) == before_sleep_tasks.end()) {
    before_sleep_tasks.push_back(task);
  }
  return true;
}

void Runtime::start() { start_from(0); }

void Runtime::run_first_here() {
  if (started_) return;
  start_from(1);
  Worker& first = *workers_.front();
  first.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(first.io.get_executor());
  run_worker(0);
}

void Runtime::start_from(unsigned first) {
  if (started_) return;
  started_ = true;
  for (unsigned i = first; i < workers_.size(); ++i) {
    Worker& w = *workers_[i];
    w.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(w.io.get_executor());
    w.thread = std::thread([this, i] { run_worker(i); });
  }
}

void Runtime::run_worker(unsigned index) {
  this_thread_place = Place{this, index};
  name_this_thread(("worker-" + std::to_string(index)).c_str());
  Worker& w = *workers_[index];
  // A handler that throws must not take the whole loop down with it.
  for (;;) {
    try {
      run_polling_briefly(w.io);
      // Nothing asked for before a sleep is left undone when the loop stops.
      run_before_sleep_tasks();
      return;
    } catch (...) {
    }
  }
}

void Runtime::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace http
