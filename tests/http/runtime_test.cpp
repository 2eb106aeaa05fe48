// The runtime runs coroutines on its threads and hands blocking work to the pool.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http/runtime.h"
#include "util/result.h"

namespace {

namespace asio = boost::asio;

TEST(Runtime, RunsAtLeastTwoThreads) {
  http::Runtime rt(1);
  EXPECT_EQ(rt.thread_count(), 2u);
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
