/*
 * Checks the insertion-ordered int set: where keys land, what a full set drops, what an empty set
 * returns, and how walks and sorting behave. Results come back as Any, whose held type carries
 * meaning, so the tests check the type as well as the number. One test takes a key set from the
 * int-keyed ordered map and shows that it is a separate set without the map's bound.
 */
#include "common/util/hmap/int_linked_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/util/hmap/int_key_linked_map.h"

namespace tarvek::hmap {
namespace {

using Ints = std::vector<int32_t>;

IntLinkedSet& Fill(IntLinkedSet& s, const Ints& keys) {
  for (int32_t k : keys) s.Put(k);
  return s;
}

TEST(IntLinkedSetTest, PlacementAtTheBound) {
  struct Case {
    const char* name;
    // A member pointer lets one loop drive the three put operations over the same starting set.
    Any (IntLinkedSet::*op)(int32_t);
    int32_t key;
    bool present;
    Ints order;
  };
  // The set starts as {1, 2} with a bound of 2. A new key placed last pushes out the first key,
  // and one placed first pushes out the last. Present keys push nothing out: Put leaves them in
  // place, while PutFirst and PutLast move them.
  const Case cases[] = {
      {"Put new", &IntLinkedSet::Put, 3, false, {2, 3}},
      {"PutFirst new", &IntLinkedSet::PutFirst, 3, false, {3, 1}},
      {"PutLast new", &IntLinkedSet::PutLast, 3, false, {2, 3}},
      {"Put present", &IntLinkedSet::Put, 1, true, {1, 2}},
      {"PutLast present", &IntLinkedSet::PutLast, 1, true, {2, 1}},
      {"PutFirst present", &IntLinkedSet::PutFirst, 2, true, {2, 1}},
  };
  for (const Case& c : cases) {
    IntLinkedSet s;
    Fill(s.SetMax(2), {1, 2});
    const Any result = (s.*c.op)(c.key);
    if (c.present) {
      ASSERT_NE(AnyAs<int32_t>(result), nullptr) << c.name;
      EXPECT_EQ(*AnyAs<int32_t>(result), c.key) << c.name;
    } else {
      EXPECT_TRUE(IsNone(result)) << c.name;
    }
    EXPECT_EQ(s.KeyArray(), c.order) << c.name;
  }
}

TEST(IntLinkedSetTest, EmptySetNeutrals) {
  IntLinkedSet s;
  EXPECT_EQ(s.GetFirst(), 0);
  EXPECT_EQ(s.GetLast(), 0);
  const Any first = s.RemoveFirst();
  // The type separates an empty set from a removed key 0, which comes back as int32_t.
  ASSERT_NE(AnyAs<int64_t>(first), nullptr);  // the integer 0 as a 64-bit number
  EXPECT_EQ(*AnyAs<int64_t>(first), 0);
  EXPECT_NE(AnyAs<int64_t>(s.RemoveLast()), nullptr);
  EXPECT_TRUE(IsNone(s.Remove(0)));
  EXPECT_TRUE(s.KeyArray().empty());
  EXPECT_EQ(s.ToString(), "{}");
  // Reading past the end gives 0 and not a fault, so callers need HasMoreElements to tell it from
  // a stored 0.
  EXPECT_EQ(s.Keys()->NextInt(), 0);
  EXPECT_TRUE(s.IsEmpty());
}

TEST(IntLinkedSetTest, RemovalAndWalk) {
  IntLinkedSet s;
  Fill(s, {-1, 5, 0, 9});
  // The key is sign-extended to 64 bits before the modulo, which puts -1 in bucket 78 of 101.
  EXPECT_EQ(CoreAccess::Of(s).BucketKeys(78), Ints{-1});
  EXPECT_EQ(*AnyAs<int32_t>(s.Remove(0)), 0);  // a present 0 comes back as int32_t
  EXPECT_TRUE(IsNone(s.Remove(0)));
  EXPECT_EQ(*AnyAs<int32_t>(s.RemoveFirst()), -1);
  EXPECT_EQ(*AnyAs<int32_t>(s.RemoveLast()), 9);
  EXPECT_EQ(s.GetFirst(), 5);
  EXPECT_EQ(s.ToString(), "{5}");

  Fill(s, {6, 7});
  auto keys = s.Keys();
  Ints seen;
  while (keys->HasMoreElements()) {
    seen.push_back(keys->NextInt());
    s.Remove(seen.back());  // removing the key just received keeps the walk going
  }
  EXPECT_EQ(seen, (Ints{5, 6, 7}));
  EXPECT_EQ(s.Size(), 0);
}

TEST(IntLinkedSetTest, GrowthAndSort) {
  IntLinkedSet s;
  Ints order;
  for (int32_t i = 0; i < 76; ++i) order.push_back(75 - i * 3);
  Fill(s, order);
  // The default table has 101 buckets and a threshold of 75, so the 76th key grows it to 203
  // buckets with a threshold of 152.
  EXPECT_EQ(CoreAccess::Of(s).BucketCount(), 203u);
  EXPECT_EQ(CoreAccess::Of(s).Threshold(), 152);
  // Rehashing moves keys between buckets but must leave the insertion order alone.
  EXPECT_EQ(s.KeyArray(), order);

  IntLinkedSet small;
  Fill(small, {3, 1, 2});
  small.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(small.ToString(), "{1, 2, 3}");
  small.SetMax(2);
  small.Sort([](int32_t a, int32_t b) { return a > b; });
  // Sort puts the keys back under the current bound: 3 and 2 go in, then 1 pushes out 3 from the
  // front. Lowering the bound alone had not dropped a key.
  EXPECT_EQ(small.KeyArray(), (Ints{2, 1}));
}

TEST(IntLinkedSetTest, GetKeySetOfTheIntKeyedOrderedMap) {
  IntKeyLinkedMap<std::shared_ptr<const std::string>> m;
  for (int32_t k : {9, -4, 2}) m.Put(k, nullptr);
  m.PutFirst(7, nullptr);
  m.SetMax(3);
  auto keys = m.GetKeySet();
  // The bound of 3 was set when four keys were already in the map, and the set still receives all
  // four in map order.
  EXPECT_EQ(keys->KeyArray(), (Ints{7, 9, -4, 2}));
  EXPECT_FALSE(keys->IsFull());
  keys->Put(11);
  EXPECT_EQ(keys->Size(), 5);  // unbounded, whatever the map's bound
}

}  // namespace
}  // namespace tarvek::hmap
