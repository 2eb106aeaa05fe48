// The configuration change lock: one holder at a time, waiters served in arrival order, a
// cancelled waiter leaves the queue without taking the lock, and waiting starts no threads.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/change_lock.h"
#include "http/runtime.h"

namespace {

namespace asio = boost::asio;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Returns once everything posted to `ex` before the call has run.
void settle(const asio::any_io_executor& ex) { asio::post(ex, asio::use_future).get(); }

TEST(ChangeLock, WaitersTakeTurnsInOrderAndACancelledOneLeavesTheQueue) {
  http::Runtime rt(2);
  rt.start();
  const std::size_t threads_before = thread_count();
  auto lock = std::make_shared<ChangeLock>();

  auto first = std::make_unique<ChangeLock::Held>(rt.block_on(lock->acquire()));

  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard guard(mutex);
    events.push_back(std::move(e));
  };
  auto waiter = [&note, lock](int id) -> asio::awaitable<void> {
    auto held = co_await lock->acquire();
    note("took " + std::to_string(id));
  };
  asio::cancellation_signal cancel;
  std::vector<std::future<void>> done;
  for (int id = 0; id < 3; ++id) {
    auto ex = rt.worker(id % 2).get_executor();
    if (id == 1) {
      done.push_back(asio::co_spawn(ex, waiter(id), asio::bind_cancellation_slot(cancel.slot(), asio::use_future)));
    } else {
      done.push_back(asio::co_spawn(ex, waiter(id), asio::use_future));
    }
    settle(ex);  // queued before the next one arrives
  }
  // The cancellation is emitted on the waiter's own worker, as a dropped request would.
  asio::post(rt.worker(1).get_executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  settle(rt.worker(1).get_executor());
  EXPECT_THROW(done[1].get(), boost::system::system_error);
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(events.empty());  // nobody passed the holder
  }

  first.reset();
  done[0].get();
  done[2].get();
  EXPECT_EQ(events, (std::vector<std::string>{"took 0", "took 2"}));
  // Free again: a new caller takes it at once.
  rt.block_on(lock->acquire());
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
