/*
 * Checks the unordered int set: bucket choice, return values, walk order and growth. Walks go from
 * the highest bucket to the lowest, with the newest key first inside a chain, and the growth test
 * compares this order with ChainedWalkModel fed with the same keys.
 */
#include "common/util/hmap/int_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tests/common/util/hmap/chained_walk_model.h"

namespace tarvek::hmap {
namespace {

using Ints = std::vector<int32_t>;

Ints Walk(const IntSet& s) {
  Ints out;
  auto values = s.Values();
  while (values->HasMoreElements()) out.push_back(values->NextInt());
  return out;
}

TEST(IntSetTest, BucketOfAKeyIsItsSignExtensionModTheLength) {
  const struct {
    int32_t key;
    size_t bucket;
  } cases[] = {
      {5, 5},
      {101, 0},
      {-1, 78},
      {-101, 79},
      {std::numeric_limits<int32_t>::max(), 33},
      {std::numeric_limits<int32_t>::min(), 45},
  };
  for (const auto& c : cases) {
    IntSet s;
    s.Put(c.key);
    EXPECT_EQ(CoreAccess::Of(s).BucketKeys(c.bucket), Ints{c.key}) << c.key;
    EXPECT_TRUE(s.Contains(c.key)) << c.key;
  }
}

TEST(IntSetTest, PutAndRemoveResults) {
  IntSet s;
  EXPECT_TRUE(s.Put(7));
  EXPECT_FALSE(s.Put(7));
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.Remove(7), 7);
  EXPECT_EQ(s.Remove(7), 0);
  EXPECT_FALSE(s.Contains(7));
  EXPECT_TRUE(s.Put(0));
  // Remove returns the key when found and 0 when not, so for key 0 the result says nothing; the
  // size check after it does.
  EXPECT_EQ(s.Remove(0), 0);
  EXPECT_EQ(s.Size(), 0);
}

TEST(IntSetTest, WalkOrderTextAndGrowth) {
  IntSet s;
  EXPECT_EQ(s.ToString(), "{}");
  s.PutAll(Ints{1, 102, 5});
  // 1 and 102 share bucket 1 and the later one heads the chain; bucket 5 is walked before them.
  EXPECT_EQ(s.ToString(), "{5, 102, 1}");
  EXPECT_EQ(Walk(s), (Ints{5, 102, 1}));
  auto values = s.Values();
  for (int i = 0; i < 3; ++i) values->NextInt();
  EXPECT_FALSE(values->HasMoreElements());
  EXPECT_EQ(values->NextInt(), 0);

  IntSet g;
  testing::ChainedWalkModel model(101, 0.75f,
                                  [](int32_t k) { return static_cast<uint64_t>(int64_t{k}); });
  for (int32_t i = 0; i < 76; ++i) {
    // Negative keys (i up to 29) fall into bucket 8 and the others into bucket 30, so two long
    // chains have to be split on growth.
    const int32_t k = i * 101 - 3000;  // many keys share a bucket of 101
    g.Put(k);
    model.Put(k);
    // The 75th key brings the count up to the threshold without growth; the next new key triggers
    // it.
    if (i == 74) {
      EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 101u);
    }
  }
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 203u);
  EXPECT_EQ(CoreAccess::Of(g).Threshold(), 152);
  EXPECT_EQ(Walk(g), model.Walk());

  g.Clear();
  EXPECT_EQ(g.Size(), 0);
  EXPECT_EQ(g.ToString(), "{}");
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 203u);
}

}  // namespace
}  // namespace tarvek::hmap
