/*
 * Checks the ordered maps from text to 32-bit and 64-bit numbers. They share their ordering,
 * eviction and growth rules with the other linked maps, but differ in ways a caller will notice:
 * Add replaces the value instead of summing, the empty text is refused as a key, and bad
 * constructor arguments fall back to defaults. NONE starts as 0 and can be set, so several tests
 * make it -1 to separate a missing key from a stored 0. Removals and end values come back as Any,
 * while Get and the put methods return plain numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/hmap/string_int_linked_map.h"
#include "common/util/hmap/string_long_linked_map.h"

namespace tarvek::hmap {
namespace {

using Strings = std::vector<std::string>;

// Values count up from 1 in filling order, so a, b, c hold 1, 2, 3 and no stored value equals the
// default NONE.
StringIntLinkedMap& Fill(StringIntLinkedMap& m, const Strings& keys) {
  int32_t n = 1;
  for (const auto& k : keys) m.Put(k, n++);
  return m;
}

// The Any must hold an int32_t: AnyAs gives a null pointer for another type, and it is
// dereferenced without a test.
int32_t Int(const Any& a) { return *AnyAs<int32_t>(a); }

TEST(StringIntLinkedMapTest, AddStoresInsteadOfSumming) {
  StringIntLinkedMap m;
  m.Put("a", 3);
  EXPECT_EQ(m.Add("a", 5), 3);
  EXPECT_EQ(m.Get("a"), 5);
  EXPECT_EQ(m.Add("b", 7), 0);  // new key: NONE
  EXPECT_EQ(m.AddFirst("c", 1), 0);
  EXPECT_EQ(m.AddLast("a", 9), 5);
  // AddFirst put c ahead of a and b, then AddLast moved the present key a to the end while
  // replacing 5 with 9.
  EXPECT_EQ(m.KeyArray(), (Strings{"c", "b", "a"}));
}

TEST(StringIntLinkedMapTest, TheEmptyTextIsNeverAKey) {
  StringIntLinkedMap m;
  m.SetNullValue(-1);
  EXPECT_EQ(m.Put("", 4), -1);
  EXPECT_EQ(m.Add("", 4), -1);
  EXPECT_EQ(m.PutFirst("", 4), -1);
  // The size is what proves the refusal, since -1 is also what a Put of a new key returns.
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.ContainsKey(""));
  EXPECT_EQ(m.Get(""), -1);
}

TEST(StringIntLinkedMapTest, PutModesAndBound) {
  struct Case {
    const char* name;
    int32_t (StringIntLinkedMap::*put)(std::string_view, int32_t);
    int64_t max;
    const char* key;
    int32_t result;
    Strings order;
  };
  // Each row starts with a=1 and b=2. A max of 0 leaves the map unbounded, a new key returns NONE,
  // here 0, and a present key returns its old 1 or 2. The stored 42 differs from all of these, so
  // the final Get can't pass on a leftover value.
  const Case cases[] = {
      {"Put new at the bound", &StringIntLinkedMap::Put, 2, "c", 0, {"b", "c"}},
      {"PutFirst new at the bound", &StringIntLinkedMap::PutFirst, 2, "c", 0, {"c", "a"}},
      {"Add new at the bound", &StringIntLinkedMap::Add, 2, "c", 0, {"b", "c"}},
      {"Put present keeps place", &StringIntLinkedMap::Put, 0, "a", 1, {"a", "b"}},
      {"PutLast of the first", &StringIntLinkedMap::PutLast, 0, "a", 1, {"b", "a"}},
      {"PutFirst of the last", &StringIntLinkedMap::PutFirst, 0, "b", 2, {"b", "a"}},
      {"Put present at the bound", &StringIntLinkedMap::Put, 2, "b", 2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    StringIntLinkedMap m;
    Fill(m.SetMax(c.max), {"a", "b"});
    EXPECT_EQ((m.*c.put)(c.key, 42), c.result) << c.name;
    EXPECT_EQ(m.KeyArray(), c.order) << c.name;
    EXPECT_EQ(m.Get(c.key), 42) << c.name;
  }
}

TEST(StringIntLinkedMapTest, NoneAndNeutralResults) {
  StringIntLinkedMap m;
  EXPECT_EQ(m.Get("x"), 0);
  EXPECT_EQ(Int(m.RemoveFirst()), 0);
  m.SetNullValue(-1);
  EXPECT_EQ(m.Get("x"), -1);
  EXPECT_EQ(Int(m.Remove("x")), -1);
  // Removing from an empty map gives NONE here, unlike LongLongLinkedMap, whose RemoveFirst gives
  // a fixed 0.
  EXPECT_EQ(Int(m.RemoveFirst()), -1);
  EXPECT_EQ(Int(m.RemoveLast()), -1);
  EXPECT_EQ(Int(m.GetFirstValue()), -1);
  EXPECT_EQ(Int(m.GetLastValue()), -1);
  EXPECT_EQ(m.GetFirstKey(), "");
  EXPECT_EQ(m.GetLastKey(), "");
  EXPECT_EQ(m.ToString(), "{}");
  auto values = m.Values();
  EXPECT_FALSE(values->HasMoreElements());
  EXPECT_EQ(values->NextInt(), 0);  // 0, not NONE
  EXPECT_TRUE(IsNone(values->NextElement()));
  EXPECT_EQ(values->NextString(), "");

  Fill(m, {"a", "b", "c"});
  EXPECT_EQ(m.GetFirstKey(), "a");
  EXPECT_EQ(m.GetLastKey(), "c");
  EXPECT_EQ(Int(m.GetFirstValue()), 1);
  EXPECT_EQ(Int(m.RemoveLast()), 3);
  EXPECT_EQ(Int(m.RemoveFirst()), 1);
  EXPECT_EQ(Int(m.Remove("b")), 2);
  EXPECT_TRUE(m.IsEmpty());
}

TEST(StringIntLinkedMapTest, EnumeratorsAndEntries) {
  StringIntLinkedMap m;
  m.SetNullValue(-1);
  Fill(m, {"a", "b", "c"});
  Strings seen;
  auto keys = m.Keys();
  while (keys->HasMoreElements()) seen.push_back(keys->NextString());
  auto values = m.Values();
  while (values->HasMoreElements()) seen.push_back(std::to_string(Int(values->NextElement())));
  auto numbers = m.Values();
  while (numbers->HasMoreElements()) seen.push_back(std::to_string(numbers->NextInt()));
  EXPECT_EQ(seen, (Strings{"a", "b", "c", "1", "2", "3", "1", "2", "3"}));

  auto entries = m.Entries();
  auto a = *AnyAs<std::shared_ptr<StringIntLinkedEntry>>(entries->NextElement());
  EXPECT_EQ(a->GetKey(), "a");
  EXPECT_EQ(a->ToString(), "a=1");
  EXPECT_EQ(a->HashCode(), TextKeyHash("a"));
  // Removing the entry just handed out lets the walk go on.
  m.Remove("a");
  EXPECT_EQ(a->GetValue(), -1);  // a removed record reads NONE
  auto b = *AnyAs<std::shared_ptr<StringIntLinkedEntry>>(entries->NextElement());
  EXPECT_EQ(b->GetKey(), "b");
  EXPECT_EQ(b->SetValue(20), 2);
  // SetValue writes to the record the map itself uses, so the change is seen through Get.
  EXPECT_EQ(m.Get("b"), 20);
  EXPECT_TRUE(b->Equals(*b));
  EXPECT_FALSE(b->Equals(*a));
  entries->NextElement();
  EXPECT_TRUE(IsNone(entries->NextElement()));
}

TEST(StringIntLinkedMapTest, ContainsValueSearchesEveryBucket) {
  std::string in_bucket_zero;
  // Looks for a key that lands in bucket 0 of the default 101 buckets. A search that runs down the
  // table and stops one bucket early would miss exactly this key, while x alone would not reveal
  // it.
  for (int i = 0; in_bucket_zero.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (TextKeyHash(k) % 101 == 0) in_bucket_zero = k;
  }
  StringIntLinkedMap m;
  m.Put("x", 1);
  m.Put(in_bucket_zero, 5);
  EXPECT_EQ(CoreAccess::Of(m).BucketKeys(0), Strings{in_bucket_zero});
  EXPECT_TRUE(m.ContainsValue(5));
  EXPECT_TRUE(m.ContainsValue(1));
  EXPECT_FALSE(m.ContainsValue(2));
}

TEST(StringIntLinkedMapTest, BoundedLogCodesPushOutTheOldestArrival) {
  StringLongLinkedMap m(101, 0.75f);
  m.SetMax(1000);
  for (int i = 0; i < 1000; ++i) m.Put("KX" + std::to_string(i), i);
  // The 0 returned is the old value of KX0, stored by the loop at i = 0. Updating it does not
  // renew its place, so it is still the oldest when KX1000 needs room.
  EXPECT_EQ(m.Put("KX0", 5000), 0);  // a present code does not move
  m.Put("KX1000", 1000);
  EXPECT_EQ(m.Size(), 1000);
  EXPECT_FALSE(m.ContainsKey("KX0"));
  EXPECT_EQ(m.GetFirstKey(), "KX1");
  // NONE is 0 here, the same as KX0's first value, so the ContainsKey check above is the one that
  // proves the eviction.
  EXPECT_EQ(m.Get("KX0"), 0);
}

TEST(StringIntLinkedMapTest, SortGrowthAndText) {
  StringIntLinkedMap m;
  m.Put("b", 2);
  m.Put("a", 1);
  m.Put("c", 3);
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_EQ(m.ToString(), "{a=1, b=2, c=3}");
  m.Clear();
  m.Put("a", 1);
  m.Put("b", -2);
  EXPECT_EQ(m.ToString(), "{a=1, b=-2}");

  StringIntLinkedMap g;
  Strings keys;
  for (int i = 0; i < 76; ++i) {
    keys.push_back("key" + std::to_string(i));
    g.Put(keys.back(), i);
  }
  // The 76th key exceeds the threshold of 75 and takes the table from 101 to 203 buckets.
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 203u);
  EXPECT_EQ(g.KeyArray(), keys);
  g.Clear();
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 203u);
  g.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_TRUE(g.IsEmpty());
}

TEST(StringIntLinkedMapTest, ConstructorFallsBackToTheDefaults) {
  auto m = NewStringIntLinkedMap(0, -1.0f);
  // Both arguments are replaced, 0 by 101 buckets and -1.0 by a load factor that gives 75.
  // NewLongLongLinkedMap instead accepts 0 and returns null for a negative load factor.
  EXPECT_EQ(CoreAccess::Of(*m).BucketCount(), 101u);
  EXPECT_EQ(CoreAccess::Of(*m).Threshold(), 75);
}

TEST(StringLongLinkedMapTest, SixtyFourBitNumbers) {
  auto m = NewStringLongLinkedMap(101, 0.75f);
  // 2^40 has only zeros in its low 32 bits, so any narrowing on the way would turn it into 0 and
  // fail the comparisons.
  const int64_t big = int64_t{1} << 40;
  EXPECT_EQ(m->Put("t", big), 0);
  EXPECT_EQ(m->Get("t"), big);
  EXPECT_EQ(*AnyAs<int64_t>(m->GetFirstValue()), big);
  auto values = m->Values();
  EXPECT_EQ(values->NextLong(), big);
  EXPECT_EQ(values->NextLong(), 0);
  auto v = m->Values();
  EXPECT_EQ(*AnyAs<int64_t>(v->NextElement()), big);
  m->SetNullValue(-7);
  EXPECT_EQ(*AnyAs<int64_t>(m->Remove("none")), -7);
  EXPECT_EQ(*AnyAs<int64_t>(m->Remove("t")), big);
  EXPECT_EQ(*AnyAs<int64_t>(m->RemoveFirst()), -7);
  EXPECT_EQ(m->ToString(), "{}");
}

}  // namespace
}  // namespace tarvek::hmap
