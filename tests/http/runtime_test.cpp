// The runtime runs one loop per usable core, each on its own thread, and hands blocking
// work to the pool.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "http/runtime.h"
#include "support/poll.h"
#include "core/util/result.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, OneWorkerPerCoreOfTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(http::Runtime().thread_count(), static_cast<unsigned>(CPU_COUNT(&mask)));

  // A thread pinned to one core builds a runtime of one worker, whatever the machine has.
  unsigned pinned_workers = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned_workers = http::Runtime().thread_count();
  });
  pinned.join();
  EXPECT_EQ(pinned_workers, 1u);
}

TEST(Runtime, EachWorkerRunsItsHandlersOnOneThreadOfItsOwn) {
  http::Runtime rt(3);
  rt.start();
  EXPECT_EQ(http::Runtime::current().runtime, nullptr);
  std::set<std::thread::id> threads;
  for (unsigned w = 0; w < rt.thread_count(); ++w) {
    std::set<std::thread::id> seen;
    for (int i = 0; i < 20; ++i) {
      auto [thread, place] = asio::post(rt.worker(w).get_executor(), asio::use_future([] {
                               return std::pair{std::this_thread::get_id(), http::Runtime::current()};
                             })).get();
      seen.insert(thread);
      EXPECT_EQ(place.runtime, &rt);
      EXPECT_EQ(place.index, w);
    }
    EXPECT_EQ(seen.size(), 1u);
    threads.insert(*seen.begin());
  }
  EXPECT_EQ(threads.size(), 3u);
}

// A new connection stays on the worker that places it while that worker holds no more
// connections than the least busy; otherwise it goes to a least busy one. A slot counts its
// connection until it is destroyed.
TEST(Runtime, ConnectionsStayWhereTheyArePlacedUnlessThatWorkerIsTheBusiest) {
  http::Runtime rt(3);
  rt.start();
  auto place_from = [&](unsigned worker) {
    return asio::post(rt.worker(worker).get_executor(), asio::use_future([&] { return rt.place_connection(); }))
        .get();
  };
  auto first = std::make_unique<http::Runtime::ConnectionSlot>(place_from(0));
  EXPECT_EQ(first->index(), 0u);
  EXPECT_EQ(&asio::query(first->executor(), asio::execution::context), &rt.worker(0));
  auto second = place_from(0);
  auto third = place_from(0);
  EXPECT_EQ((std::set<unsigned>{second.index(), third.index()}), (std::set<unsigned>{1, 2}));
  EXPECT_EQ(&asio::query(second.executor(), asio::execution::context), &rt.worker(second.index()));
  auto fourth = std::make_unique<http::Runtime::ConnectionSlot>(place_from(0));
  EXPECT_EQ(fourth->index(), 0u);  // all hold one: the placing worker keeps it
  // Worker 1 placing, holding one more than worker 0 once worker 0's slots are gone.
  first.reset();
  fourth.reset();
  const unsigned busy = second.index();
  EXPECT_EQ(place_from(busy).index(), 0u);
  // A thread of no worker places on the least busy.
  EXPECT_EQ(rt.place_connection().index(), 0u);
}

// A worker whose events come close together polls between them instead of sleeping; once they
// stop coming it goes back to sleep, so a gateway left idle after traffic burns no CPU.
TEST(Runtime, AWorkerSleepsOnceItsEventsStopComing) {
  http::Runtime rt(1);
  rt.start();
  auto& worker = rt.worker(0);
  const clockid_t worker_clock = asio::post(worker.get_executor(), asio::use_future([] {
                                   clockid_t id{};
                                   pthread_getcpuclockid(pthread_self(), &id);
                                   return id;
                                 })).get();
  auto cpu_used = [&] {
    timespec now{};
    clock_gettime(worker_clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  // Events 20 us apart: the worker's polling window grows to its widest.
  for (int i = 0; i < 500; ++i) {
    asio::post(worker.get_executor(), asio::use_future([] {})).get();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = cpu_used();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpu_used() - before, std::chrono::milliseconds(50));
  // And it still runs what it is given.
  EXPECT_EQ(asio::post(worker.get_executor(), asio::use_future([] { return 7; })).get(), 7);
}

// What the before-sleep tasks below saw; each test resets it.
std::atomic<int> task_runs{0};
std::atomic<int> chain_steps{0};
std::atomic<bool> chain_running{false};
std::atomic<bool> ran_while_chain_ran{false};
std::atomic<int> ready_work_done_before_task{-1};

void count_task_run() { task_runs.fetch_add(1); }
void note_whether_the_chain_runs() {
  ran_while_chain_ran = chain_running.load();
  task_runs.fetch_add(1);
}

// A task asked for twice before it runs runs once, and only after the work that was ready
// when it was asked for; off a worker nothing is taken; and a task still owed when the loop
// stops runs then.
TEST(Runtime, BeforeSleepTasksRunOnceTheWorkerRunsOutOfWork) {
  task_runs = 0;
  EXPECT_FALSE(http::Runtime::before_sleep(&count_task_run));
  {
    http::Runtime rt(1);
    rt.start();
    auto& worker = rt.worker(0);
    asio::post(worker, [&worker] {
      EXPECT_TRUE(http::Runtime::before_sleep(&count_task_run));
      EXPECT_TRUE(http::Runtime::before_sleep(&count_task_run));
      asio::post(worker, [] { ready_work_done_before_task = task_runs.load(); });
    });
    ASSERT_TRUE(testkit::wait_until([] { return task_runs.load() > 0; }, 10s));
    EXPECT_EQ(ready_work_done_before_task.load(), 0);
    // Anything later on the worker runs after the task; it ran once.
    asio::post(worker.get_executor(), asio::use_future([] {})).get();
    EXPECT_EQ(task_runs.load(), 1);

    // Asked for by the handler that stops the loop: it still runs.
    asio::post(worker, [&worker] {
      EXPECT_TRUE(http::Runtime::before_sleep(&count_task_run));
      worker.stop();
    });
    ASSERT_TRUE(testkit::wait_until([&] { return worker.stopped(); }, 10s));
    rt.stop();
  }
  EXPECT_EQ(task_runs.load(), 2);
}

// A worker kept busy by a chain of handlers that never lets it run out of work still runs the
// task (the chain gives up after 10 s, failing the test).
void chain_step(asio::io_context& io, std::chrono::steady_clock::time_point give_up) {
  chain_steps.fetch_add(1);
  if (task_runs.load() > 0 || std::chrono::steady_clock::now() > give_up) {
    chain_running = false;
    return;
  }
  asio::post(io, [&io, give_up] { chain_step(io, give_up); });
}

TEST(Runtime, ABusyWorkerStillRunsItsBeforeSleepTasks) {
  task_runs = 0;
  chain_steps = 0;
  ran_while_chain_ran = false;
  http::Runtime rt(1);
  rt.start();
  auto& worker = rt.worker(0);
  chain_running = true;
  asio::post(worker, [&worker] {
    EXPECT_TRUE(http::Runtime::before_sleep(&note_whether_the_chain_runs));
    chain_step(worker, std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_TRUE(testkit::wait_until([] { return !chain_running.load(); }, 20s));
  EXPECT_EQ(task_runs.load(), 1);
  EXPECT_TRUE(ran_while_chain_ran.load()) << "the task waited for the chain to end (" << chain_steps.load()
                                          << " steps)";
  rt.stop();
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every thread shows where it belongs in /proc/PID/task/*/comm, and a task given to each
// thread of a pool reaches each thread once.
TEST(Runtime, ThreadsCarryTheNamesOfTheirPlaces) {
  http::Runtime rt(3);
  rt.start();
  for (unsigned w = 0; w < rt.thread_count(); ++w) {
    auto name = asio::post(rt.worker(w).get_executor(), asio::use_future(this_thread_name)).get();
    EXPECT_EQ(name, "worker-" + std::to_string(w));
  }
  struct Pool {
    asio::thread_pool& pool;
    unsigned threads;
    std::string prefix;
  };
  for (const Pool& each : {Pool{http::blocking_pool(), 2, "blocking"}, Pool{http::compute_pool(), 2, "compute"}}) {
    std::mutex mutex;
    std::map<std::thread::id, std::string> seen;
    std::latch ran(each.threads);
    http::on_each_thread(each.pool, each.threads, [&] {
      {
        std::lock_guard lock(mutex);
        seen.emplace(std::this_thread::get_id(), this_thread_name());
      }
      ran.count_down();
    });
    ran.wait();
    std::set<std::string> names;
    for (const auto& [thread, name] : seen) names.insert(name);
    EXPECT_EQ(seen.size(), each.threads) << each.prefix;
    EXPECT_EQ(names, (std::set<std::string>{each.prefix + "-0", each.prefix + "-1"}));
  }
}

TEST(Runtime, RunBlockingLeavesTheNetworkThreadAndReturnsTheValue) {
  http::Runtime rt(2);
  auto result = rt.block_on([]() -> asio::awaitable<std::pair<bool, int>> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await http::run_blocking([] { return std::this_thread::get_id(); });
    int v = co_await http::run_blocking([] { return 41 + 1; });
    co_await http::run_blocking([] {});
    // Result has no default value; it must still travel through the pool.
    util::Result<int> r = co_await http::run_blocking([]() -> util::Result<int> { return 7; });
    if (!r || *r != 7) v = -1;
    co_return std::pair{worker != caller, v};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 42);
}

TEST(Runtime, BlockOnCarriesResultValues) {
  http::Runtime rt(2);
  util::Result<std::string> r = rt.block_on([]() -> asio::awaitable<util::Result<std::string>> {
    co_return util::Error("nope");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nope");
  rt.block_on([]() -> asio::awaitable<void> { co_return; }());
}

TEST(Runtime, RunBlockingRethrowsInTheCaller) {
  http::Runtime rt(2);
  bool caught = rt.block_on([]() -> asio::awaitable<bool> {
    try {
      co_await http::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

}  // namespace
