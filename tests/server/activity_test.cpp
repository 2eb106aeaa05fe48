// In-flight counters of proxied requests and the per-key concurrency limit, on a real state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "server/proxy/activity.h"
#include "server/app_state.h"

namespace {

using road::ConcurrencyRefusal;
using road::RequestActivityGuard;

// Checks the in-flight counters that RequestActivityGuard keeps in an AppState. Each test builds
// its own state, takes guards through the constructor or through take(), and compares a Counters
// snapshot with literal values or with kIdle. A guard's lifetime is what is measured: counts rise
// when it is made and fall when it is destroyed, so inner blocks and moves decide when a release
// is due. The last test runs the same steps from many threads to show that the limit holds under
// contention.
struct Counters {
  std::uint64_t total;
  CountMap by_endpoint;
  CountMap addresses;
  CountMap sessions;
  NestedCountMap addresses_by_endpoint;
  NestedCountMap sessions_by_endpoint;
  std::map<std::int64_t, std::uint64_t> by_key;
  bool operator==(const Counters&) const = default;
};

// Returns a copy, so the lock is held only while copying and the comparison runs on data no other
// thread can change.
template <class Map>
Map read(const std::shared_ptr<Guarded<Map>>& guarded) {
  std::lock_guard lock(guarded->mutex);
  return guarded->map;
}

// The maps are locked one after another, not together, so the snapshot is consistent only while no
// guard is being taken or released.
Counters counters(const AppState& state) {
  return {state.active_requests->load(),
          read(state.active_requests_by_endpoint),
          read(state.active_client_addresses),
          read(state.active_client_sessions),
          read(state.active_client_addresses_by_endpoint),
          read(state.active_client_sessions_by_endpoint),
          read(state.active_requests_by_api_key)};
}

// Equality with this needs the maps to be empty: an entry left behind with count 0 would fail the
// comparison.
const Counters kIdle{0, {}, {}, {}, {}, {}, {}};

util::Result<RequestActivityGuard, ConcurrencyRefusal> take(const AppState& state, std::optional<std::int64_t> limit,
                                                            std::int64_t key = 7) {
  return RequestActivityGuard::try_new_with_concurrency_check(state, "openai", "10.0.0.1", "s1", key, limit);
}

TEST(ActivityGuard, CountsEverywhereAndLeavesNoEmptyEntries) {
  AppState state = make_app_state({});
  {
    RequestActivityGuard a(state, "anthropic", "10.0.0.1", "s1", 1);
    RequestActivityGuard b(state, "openai", "10.0.0.1", std::nullopt, 1);
    // Both guards share the address and key 1, so those entries read 2, while the session entries
    // come from the first guard alone.
    EXPECT_EQ(counters(state), (Counters{2,
                                         {{"anthropic", 1}, {"openai", 1}},
                                         {{"10.0.0.1", 2}},
                                         {{"s1", 1}},
                                         {{"anthropic", {{"10.0.0.1", 1}}}, {"openai", {{"10.0.0.1", 1}}}},
                                         {{"anthropic", {{"s1", 1}}}},
                                         {{1, 2}}}));
  }
  EXPECT_EQ(counters(state), kIdle);

  // Without an address, a session or a key only the total and the endpoint are counted.
  {
    RequestActivityGuard bare(state, "team", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(counters(state), (Counters{1, {{"team", 1}}, {}, {}, {}, {}, {}}));
  }
  EXPECT_EQ(counters(state), kIdle);
}

TEST(ActivityGuard, MovedGuardReleasesOnce) {
  AppState state = make_app_state({});
  std::optional<RequestActivityGuard> holder;
  {
    RequestActivityGuard first(state, "openai", "a", "s", 3);
    RequestActivityGuard second(std::move(first));
    RequestActivityGuard third(state, "anthropic", std::nullopt, std::nullopt, std::nullopt);
    third = std::move(second);  // releases the anthropic request, takes over the openai one
    EXPECT_EQ(counters(state).by_endpoint, (CountMap{{"openai", 1}}));
    // Moving the guard out of the block keeps the openai request counted after first, second and
    // third are destroyed, so a moved-from guard that still released would show up as a total of
    // 0.
    holder.emplace(std::move(third));
  }
  EXPECT_EQ(counters(state).total, 1u);
  holder.reset();
  EXPECT_EQ(counters(state), kIdle);
}

TEST(ConcurrencyLimit, RefusesAtTheLimitWithTheCurrentCount) {
  AppState state = make_app_state({});
  auto first = take(state, 2);
  auto second = take(state, 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const Counters before = counters(state);
  auto third = take(state, 2);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().current, 2u);
  EXPECT_EQ(counters(state), before);  // a refusal counts nothing
  // Another key is not limited by this one's count.
  EXPECT_TRUE(take(state, 2, 8));

  first = ConcurrencyRefusal{};  // ends the first request
  auto next = take(state, 2);
  EXPECT_TRUE(next);
  // The count of 2 is second plus next. Key 8 is absent because its guard was a temporary,
  // released at the end of its own statement.
  EXPECT_EQ(counters(state).by_key, (std::map<std::int64_t, std::uint64_t>{{7, 2}}));
}

TEST(ConcurrencyLimit, NoLimitBelowOneOrWithoutLimitButTheKeyIsCounted) {
  AppState state = make_app_state({});
  for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(0), std::optional<std::int64_t>(-1),
                                            std::optional<std::int64_t>()}) {
    // Declared inside the loop so that the five guards are released before the next limit is
    // tried; otherwise the second round would count 10.
    std::vector<util::Result<RequestActivityGuard, ConcurrencyRefusal>> held;
    for (int i = 0; i < 5; ++i) held.push_back(take(state, limit));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& g) { return g.has_value(); }));
    EXPECT_EQ(counters(state).by_key, (std::map<std::int64_t, std::uint64_t>{{7, 5}}));
  }
  EXPECT_EQ(counters(state), kIdle);
  // A limit without a key id checks nothing either.
  auto keyless = RequestActivityGuard::try_new_with_concurrency_check(state, "openai", std::nullopt, std::nullopt,
                                                                       std::nullopt, 1);
  EXPECT_TRUE(keyless);
}

// 50 threads take and release a guard of one key with limit 5, 200 times over; a shared gauge
// records how many held a guard at once. The check and the increment are one step, so the
// gauge never passes 5, and every trial ends with nothing counted.
TEST(ConcurrencyLimit, ConcurrentTakesNeverExceedTheLimit) {
  AppState state = make_app_state({});
  constexpr int kThreads = 50;
  constexpr int kTrials = 200;
  std::atomic<int> in_flight{0};
  std::atomic<int> highest{0};
  std::atomic<int> admitted{0};
  std::atomic<bool> leaked{false};
  // The barrier runs this once per trial, after all threads have arrived and before any goes on,
  // so no guard is alive while the counters are read.
  std::barrier trial_end(kThreads, [&]() noexcept {
    if (!(counters(state) == kIdle)) leaked = true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int trial = 0; trial < kTrials; ++trial) {
        {
          // The block destroys the guard before the thread reaches the barrier, as the idle check
          // there requires.
          auto taken = take(state, 5);
          if (taken) {
            admitted.fetch_add(1);
            int now = in_flight.fetch_add(1) + 1;
            int seen = highest.load();
            // Raises the maximum without a lock: a failed exchange reloads seen, and the loop
            // stops once another thread has stored a value at least as high.
            while (now > seen && !highest.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            // The gauge goes up after the take and down before the guard is released, so it never
            // exceeds the number of guards really held and cannot raise a false alarm.
            in_flight.fetch_sub(1);
          }
        }
        trial_end.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(highest.load(), 5);
  EXPECT_GE(highest.load(), 1);
  // Each trial starts from idle, so at least one take must succeed in it, which gives 200 or more
  // over 200 trials. Refused threads do not retry.
  EXPECT_GE(admitted.load(), kTrials);
  EXPECT_FALSE(leaked.load());
  EXPECT_EQ(counters(state), kIdle);
}

}  // namespace
