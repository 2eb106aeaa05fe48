// The log writer's flat ticket table against std::unordered_map: the same adds, lookups and
// removals must leave the same entries, also where keys crowd into one run of slots (a
// removal in the middle of a run is where shifting entries back can lose one).
#include "core/observability/ticket_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>

namespace {

using observability::TicketMap;

using Entries = std::map<std::uint64_t, std::int64_t>;

Entries entries_of(const TicketMap<std::int64_t>& table) {
  Entries out;
  table.for_each([&](std::uint64_t key, std::int64_t value) { out.emplace(key, value); });
  return out;
}

// Runs random operations on both maps, checking every lookup and, now and then, every entry.
void run_against_unordered_map(std::uint64_t key_range, int operations, unsigned seed) {
  TicketMap<std::int64_t> table;
  std::unordered_map<std::uint64_t, std::int64_t> expected;
  std::mt19937_64 random(seed);
  for (int i = 0; i < operations; ++i) {
    const std::uint64_t key = 1 + random() % key_range;
    switch (random() % 4) {
      case 0:
      case 1: {
        const auto value = static_cast<std::int64_t>(random() % 1000);
        auto [entry, added] = table.try_emplace(key, value);
        auto [it, inserted] = expected.try_emplace(key, value);
        ASSERT_EQ(added, inserted) << "key " << key;
        ASSERT_EQ(*entry, it->second) << "key " << key;
        break;
      }
      case 2:
        ASSERT_EQ(table.erase(key), expected.erase(key) == 1) << "key " << key;
        break;
      default: {
        const std::int64_t* found = table.find(key);
        auto it = expected.find(key);
        ASSERT_EQ(found != nullptr, it != expected.end()) << "key " << key;
        if (found != nullptr) {
          ASSERT_EQ(*found, it->second) << "key " << key;
        }
      }
    }
    ASSERT_EQ(table.size(), expected.size());
    if (i % 97 == 0) {
      ASSERT_EQ(entries_of(table), Entries(expected.begin(), expected.end()));
    }
  }
  table.shrink_to_fit();
  ASSERT_EQ(entries_of(table), Entries(expected.begin(), expected.end()));
  for (const auto& [key, value] : expected) ASSERT_EQ(*table.find(key), value);
}

TEST(TicketMapTest, AgreesWithUnorderedMap) {
  // Few keys keep the table small and crowded; many keys make it grow and shrink.
  const struct {
    std::uint64_t key_range;
    int operations;
  } cases[] = {{8, 2000}, {40, 20000}, {3000, 50000}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_range);
    run_against_unordered_map(c.key_range, c.operations, seed++);
  }
}

TEST(TicketMapTest, ClearAndReleaseForgetEverything) {
  TicketMap<std::int64_t> table;
  for (std::uint64_t key = 1; key <= 100; ++key) table.assign(key, static_cast<std::int64_t>(key));
  table.assign(5, -5);
  EXPECT_EQ(*table.find(5), -5);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(5), nullptr);
  table.assign(7, 70);
  EXPECT_EQ(*table.find(7), 70);
  table.release();
  EXPECT_EQ(table.find(7), nullptr);
  EXPECT_FALSE(table.erase(7));
  table.assign(9, 90);
  EXPECT_EQ(entries_of(table), (Entries{{9, 90}}));
}

}  // namespace
