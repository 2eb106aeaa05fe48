// The learned compatibility modes in the shared state: what a success stores, which shapes
// share an entry, and that standard is never stored.
#include "server/proxy/compat_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using M = OpenAiCompatibilityMode;
using road::cached_openai_compatibility_mode;
using road::remember_openai_compatibility_mode;

// One state runs through the whole test, so each step builds on the entries the earlier stores
// left behind.
TEST(CompatibilityCache, LearnsPerProviderDialectModelAndShape) {
  AppState state = make_app_state(AppStateParts{});
  const ApiProtocol chat = ApiProtocol::OpenAiChat;
  // A lookup that finds nothing answers Standard, so this answer cannot tell a missing entry from
  // a stored one. That is why the test ends by inspecting the map itself.
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", true, false), M::Standard);

  remember_openai_compatibility_mode(state, "p", chat, "m", true, false, M::Compatibility);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", true, false), M::Compatibility);
  // A copy of the state shares the cache.
  AppState copy = state;
  EXPECT_EQ(cached_openai_compatibility_mode(copy, "p", chat, "m", true, false), M::Compatibility);

  // Any other part of the shape starts at standard, the reasoning shape included.
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", true, true), M::Standard);
  // Each of these four lookups changes one argument of the stored shape, so a cache key that left
  // that part out would answer Compatibility here.
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", false, false), M::Standard);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m2", true, false), M::Standard);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "q", chat, "m", true, false), M::Standard);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", ApiProtocol::OpenAiResponses, "m", true,
                                             false),
            M::Standard);

  // Standard is never stored and does not clear a learned mode; a later store replaces.
  remember_openai_compatibility_mode(state, "p", chat, "m", true, false, M::Standard);
  // Provider "s" has learned nothing, so keeping this Standard would add a second entry and fail
  // the size check below.
  remember_openai_compatibility_mode(state, "s", chat, "m", true, false, M::Standard);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", true, false), M::Compatibility);
  remember_openai_compatibility_mode(state, "p", chat, "m", true, false,
                                     M::ToolHistoryCompatibility);
  EXPECT_EQ(cached_openai_compatibility_mode(state, "p", chat, "m", true, false),
            M::ToolHistoryCompatibility);

  // The map is read directly from here on, so the test takes its mutex itself, after the last
  // helper call.
  std::lock_guard lock(state.openai_compatibility_modes->mutex);
  // Four stores and many missed lookups leave one entry: the Standard stores added nothing, the
  // last store replaced the first, and a miss does not insert.
  EXPECT_EQ(state.openai_compatibility_modes->map.size(), 1u);
  // The key spells out provider, dialect and model, then the two flags: true became "tools" and
  // false became "no-reasoning".
  EXPECT_EQ(state.openai_compatibility_modes->map.begin()->first,
            "p:openai-chat:m:tools:no-reasoning");
}

TEST(CompatibilityCache, ConcurrentLearnersLeaveOneOfTheirModes) {
  AppState state = make_app_state(AppStateParts{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      // Threads 0 and 2 store one mode, 1 and 3 the other. With i % 10, each thread writes each of
      // m0 to m9 twenty times, so both modes compete for the same ten entries.
      const M mode = t % 2 == 0 ? M::StripMetadataToolChoice : M::Compatibility;
      for (int i = 0; i < 200; ++i) {
        remember_openai_compatibility_mode(state, "p", ApiProtocol::OpenAiResponses,
                                           "m" + std::to_string(i % 10), false, true, mode);
        (void)cached_openai_compatibility_mode(state, "p", ApiProtocol::OpenAiResponses, "m0",
                                               false, true);
      }
    });
  }
  // Joining comes before the final reads so that no store is still running, and because destroying
  // a joinable std::thread ends the process.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 10; ++i) {
    const M mode = cached_openai_compatibility_mode(state, "p", ApiProtocol::OpenAiResponses,
                                                    "m" + std::to_string(i), false, true);
    // Which thread stores last is up to the scheduler, so either mode passes; Standard would mean
    // that an entry was lost.
    EXPECT_TRUE(mode == M::StripMetadataToolChoice || mode == M::Compatibility);
  }
}

}  // namespace
