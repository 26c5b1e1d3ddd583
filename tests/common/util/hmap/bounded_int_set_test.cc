#include "common/util/hmap/bounded_int_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>

namespace tarvek::hmap {
namespace {

TEST(BoundedIntSetTest, FirstComeGoesFirstAtTheBound) {
  BoundedIntSet set(3);
  EXPECT_TRUE(set.Add(1));
  EXPECT_TRUE(set.Add(2));
  EXPECT_FALSE(set.Add(1));  // present: keeps its place
  EXPECT_TRUE(set.Add(3));
  EXPECT_TRUE(set.Add(4));  // 1 goes out
  EXPECT_FALSE(set.Contains(1));
  EXPECT_TRUE(set.Contains(2) && set.Contains(3) && set.Contains(4));
  EXPECT_EQ(set.Size(), 3u);

  set.Remove(2);
  EXPECT_TRUE(set.Add(2));  // now the newest: 3 goes out next
  EXPECT_TRUE(set.Add(5));
  EXPECT_FALSE(set.Contains(3));
  EXPECT_TRUE(set.Contains(4) && set.Contains(2) && set.Contains(5));

  set.Clear();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(set.Contains(4));
  EXPECT_TRUE(set.Add(4));
}

// Against a plain model: random adds and removes of keys chosen to collide in the table (equal
// low bits, negative keys among them), so removal's back-shift is exercised on long probe runs;
// and a long run of add-then-remove, which must not let the queue of arrivals grow.
TEST(BoundedIntSetTest, MatchesAModelUnderChurn) {
  constexpr size_t kMax = 50;
  BoundedIntSet set(kMax);
  std::set<int32_t> present;
  std::deque<int32_t> order;
  std::mt19937 rng(11);
  for (int step = 0; step < 200000; ++step) {
    const int32_t key = static_cast<int32_t>((rng() % 300) << 20) - (1 << 27);
    if (rng() % 3 == 0) {
      set.Remove(key);
      if (present.erase(key) != 0) std::erase(order, key);
    } else {
      const bool added = set.Add(key);
      ASSERT_EQ(added, present.count(key) == 0) << step;
      if (added) {
        if (present.size() == kMax) {
          present.erase(order.front());
          order.pop_front();
        }
        present.insert(key);
        order.push_back(key);
      }
    }
    ASSERT_EQ(set.Size(), present.size()) << step;
  }
  for (int32_t k : present) EXPECT_TRUE(set.Contains(k));
}

}  // namespace
}  // namespace tarvek::hmap
