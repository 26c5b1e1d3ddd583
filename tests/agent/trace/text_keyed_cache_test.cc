/*
 * Checks that a cache entry is found only when both hash and text match, that one hash holds one
 * entry, and that a full cache evicts its oldest.
 */
#include "agent/trace/text_keyed_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvek::agent::trace {
namespace {

TEST(TextKeyedCacheTest, SameHashOtherTextIsMissAndReplaces) {
  TextKeyedCache<std::string> cache(10, 101, 0.75f);
  cache.Put(5, "one", "1");
  EXPECT_EQ(cache.Get(5, "one"), "1");
  EXPECT_EQ(cache.Get(5, "two"), std::nullopt);
  cache.Put(5, "two", "2");
  EXPECT_EQ(cache.Get(5, "one"), std::nullopt);
  EXPECT_EQ(cache.Get(5, "two"), "2");
  EXPECT_EQ(cache.Size(), 1);
}

TEST(TextKeyedCacheTest, LongKeysMatchByLengthAndDigest) {
  TextKeyedCache<int> cache(10, 101, 0.75f);
  // One byte over the limit for stored text. Here b has the same length as a, so only the digest
  // tells them apart, while the longer and shorter keys below differ in length too.
  const std::string a(TextKey::kMaxStoredBytes + 1, 'a');
  std::string b = a;
  b.back() = 'b';
  cache.Put(1, a, 11);
  EXPECT_EQ(cache.Get(1, a), 11);
  EXPECT_EQ(cache.Get(1, b), std::nullopt);
  EXPECT_EQ(cache.Get(1, a + "a"), std::nullopt);
  EXPECT_EQ(cache.Get(1, std::string_view(a).substr(1)), std::nullopt);
}

TEST(TextKeyedCacheTest, FullCacheDropsOldest) {
  TextKeyedCache<int> cache(2, 101, 0.75f);
  cache.Put(1, "a", 1);
  cache.Put(2, "b", 2);
  cache.Put(3, "c", 3);
  EXPECT_EQ(cache.Get(1, "a"), std::nullopt);
  EXPECT_EQ(cache.Get(2, "b"), 2);
  EXPECT_EQ(cache.Get(3, "c"), 3);
}

}  // namespace
}  // namespace tarvek::agent::trace
