/*
 * Exercises an unordered int-to-int map with chained buckets. The walk runs from the last bucket
 * down to the first and each chain is read from its newest entry, so key order, text and byte form
 * are predictable and compared exactly. ChainedWalkModel gives an independent answer for growth
 * under many keys, and CoreAccess exposes bucket counts and thresholds. Several results differ
 * from the linked map's: a new key's Add returns the added amount, the bound evicts nothing, and
 * enumerators raise past the end.
 */
#include "common/util/hmap/int_int_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "tests/common/util/hmap/chained_walk_model.h"

namespace tarvek::hmap {
namespace {

using Ints = std::vector<int32_t>;
using EntryPtr = std::shared_ptr<IntIntEntry>;

// Runs f and returns the text of the Fault it raises. The marker returned when nothing is raised
// makes a missing fault fail the text comparison; exceptions of other types pass through to the
// test.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

// Drains the enumerator, so it is spent afterwards. Callers may pass a dereferenced temporary,
// which lives until the call's full expression ends.
Ints Walk(IntEnumer& e) {
  Ints out;
  while (e.HasMoreElements()) out.push_back(e.NextInt());
  return out;
}

TEST(IntIntMapTest, WalkGoesFromTheLastBucketDown) {
  IntIntMap m;
  for (int32_t k : {2, 3, 1}) m.Put(k, k * 10);
  // Keys 1 to 3 fall in the buckets of the same number, so arrival order plays no part.
  EXPECT_EQ(m.KeyArray(), (Ints{3, 2, 1}));
  EXPECT_EQ(Walk(*m.Keys()), (Ints{3, 2, 1}));
  EXPECT_EQ(Walk(*m.Values()), (Ints{30, 20, 10}));
  EXPECT_EQ(m.ValueArray(), (Ints{30, 20, 10}));

  IntIntMap signs;
  signs.Put(-1, 1);
  signs.Put(-2, 2);
  signs.Put(std::numeric_limits<int32_t>::min(), 3);
  auto& core = CoreAccess::Of(signs);
  // Widened with its sign to 64 unsigned bits, -1 leaves 78 when divided by 101, -2 leaves 77.
  EXPECT_EQ(core.BucketKeys(78), Ints{-1});
  EXPECT_EQ(core.BucketKeys(77), Ints{-2});
  EXPECT_EQ(core.BucketKeys(45), Ints{std::numeric_limits<int32_t>::min()});
  EXPECT_EQ(signs.Get(-1), 1);
  EXPECT_TRUE(signs.ContainsKey(-1));
  EXPECT_EQ(signs.Remove(-1), 1);
  EXPECT_FALSE(signs.ContainsKey(-1));
}

TEST(IntIntMapTest, MapBody) {
  const Bytes body{0x01, 0x02, 0x01, 0xFF, 0x01, 0x05, 0x01, 0x01, 0x02, 0x01, 0x2C};
  // Both arrival orders must give the same bytes, since -1 in bucket 78 is walked before 1 in
  // bucket 1.
  for (const Ints& arrival : {Ints{1, -1}, Ints{-1, 1}}) {
    IntIntMap m;
    for (int32_t k : arrival) m.Put(k, k == 1 ? 300 : 5);
    io::DataOutputX out;
    m.ToBytes(out);
    EXPECT_EQ(out.ToByteArray(), body);
    EXPECT_EQ(m.ToString(), "{-1=5, 1=300}");
  }

  IntIntMap back;
  back.Put(1, 9);
  io::DataInputX in(body);
  EXPECT_EQ(&back.ToObject(in), &back);
  // The 9 stored under key 1 beforehand is replaced by the 300 that was read.
  EXPECT_EQ(back.ToString(), "{-1=5, 1=300}");

  IntIntMap empty;
  io::DataOutputX out;
  empty.ToBytes(out);
  EXPECT_EQ(out.ToByteArray(), Bytes{0x00});
  io::DataInputX zero(out.ToByteArray());
  empty.ToObject(zero);
  EXPECT_EQ(empty.ToString(), "{}");

  // Numbers keep their low 32 bits: {0x100000005 -> 0x1FFFFFFFF}.
  const Bytes wide{0x01, 0x01, 0x05, 0x01, 0x00, 0x00, 0x00,
                   0x05, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  io::DataInputX wide_in(wide);
  empty.ToObject(wide_in);
  EXPECT_EQ(empty.ToString(), "{5=-1}");

  const Bytes short_body{0x01, 0x02, 0x01, 0x07, 0x01, 0x08};
  io::DataInputX short_in(short_body);
  EXPECT_THROW(empty.ToObject(short_in), Fault);
  // Two pairs are announced but one is there; that pair stays in the map after the fault.
  EXPECT_EQ(empty.Get(7), 8);
}

TEST(IntIntMapTest, AddsAndRemoval) {
  IntIntMap m;
  EXPECT_EQ(m.Add(4, 5), 5);  // a new key gives d
  EXPECT_EQ(m.Add(4, 5), 5);  // a present key gives the previous number
  EXPECT_EQ(m.Get(4), 10);
  m.Put(1, std::numeric_limits<int32_t>::max());
  m.Add(1, 1);
  EXPECT_EQ(m.Get(1), std::numeric_limits<int32_t>::min());

  // An absent key gives 0 and is not created; a present one gives the new sum, here 3 + 5, where
  // Add would give the previous number.
  EXPECT_EQ(m.AddIfExist(9, 5), 0);
  EXPECT_FALSE(m.ContainsKey(9));
  m.Put(9, 3);
  EXPECT_EQ(m.AddIfExist(9, 5), 8);
  EXPECT_EQ(m.Get(9), 8);

  EXPECT_EQ(m.Put(9, 1), 8);
  EXPECT_EQ(m.Put(10, 1), 0);

  auto entries = m.Entries();
  auto e = *AnyAs<EntryPtr>(entries->NextElement());  // bucket 10 comes first
  EXPECT_EQ(e->GetKey(), 10);
  EXPECT_EQ(m.Remove(10), 1);
  // The record held by the caller outlives its removal, but its number is reset.
  EXPECT_EQ(e->GetValue(), 0);  // NONE
  EXPECT_EQ(m.Remove(10), 0);
  EXPECT_EQ(m.Get(10), 0);
}

TEST(IntIntMapTest, BoundIsOnlyReported) {
  IntIntMap m;
  m.Put(1, 1);
  m.Put(2, 2);
  EXPECT_FALSE(m.IsFull());
  m.SetMax(2);
  EXPECT_TRUE(m.IsFull());
  // A full map still takes the new key and drops none.
  m.Put(3, 3);
  EXPECT_EQ(m.Size(), 3);
}

TEST(IntIntMapTest, ContainsValueSearchesEveryBucket) {
  IntIntMap m;
  EXPECT_FALSE(m.ContainsValue(0));
  m.Put(0, 11);    // first bucket, walked last
  m.Put(100, 22);  // last bucket, walked first
  m.Put(50, 33);
  for (int32_t v : {11, 22, 33}) EXPECT_TRUE(m.ContainsValue(v)) << v;
  EXPECT_FALSE(m.ContainsValue(44));
}

TEST(IntIntMapTest, EnumeratorsPastTheEnd) {
  IntIntMap m;
  m.Put(1, 7);
  m.Put(2, 8);
  auto entries = m.Entries();
  auto* as_int = dynamic_cast<IntEnumer*>(entries.get());
  ASSERT_NE(as_int, nullptr);
  // Each call still uses up a record although it yields no number, so two calls reach the end of
  // this two-entry map.
  EXPECT_EQ(as_int->NextInt(), 0);  // records give 0 through NextInt
  EXPECT_EQ(as_int->NextInt(), 0);
  EXPECT_FALSE(entries->HasMoreElements());
  EXPECT_EQ(FaultText([&] { entries->NextElement(); }), "no more next");
  EXPECT_EQ(FaultText([&] { as_int->NextInt(); }), "no more next int");

  auto keys = m.Keys();
  auto* keys_as_enum = dynamic_cast<Enumeration*>(keys.get());
  ASSERT_NE(keys_as_enum, nullptr);
  // The key enumerator also serves the general interface, handing the key out as a 32-bit integer;
  // bucket 2 comes before bucket 1.
  EXPECT_EQ(*AnyAs<int32_t>(keys_as_enum->NextElement()), 2);
  auto values = m.Values();
  EXPECT_EQ(*AnyAs<int32_t>(dynamic_cast<Enumeration*>(values.get())->NextElement()), 8);
}

TEST(IntIntMapTest, SortReversesEachChainInSortedOrder) {
  IntIntMap m;
  for (int32_t k : {102, 1, 203, 5}) m.Put(k, k);
  // 102, 1 and 203 all leave 1 when divided by 101 and share a chain, newest first; 5 sits in a
  // higher bucket and so leads.
  EXPECT_EQ(m.KeyArray(), (Ints{5, 203, 1, 102}));
  m.Sort([](int32_t a, int32_t b) { return a < b; });
  // Sorting puts the entries back as 1, 5, 102, 203, each at the head of its chain, so bucket 1
  // reads 203, 102, 1. The walk as a whole is therefore not sorted.
  EXPECT_EQ(m.KeyArray(), (Ints{5, 203, 102, 1}));
  EXPECT_EQ(m.Get(203), 203);

  EXPECT_THROW(m.Sort([](int32_t, int32_t) -> bool { throw Fault("boom"); }), Fault);
  EXPECT_EQ(m.Size(), 4);  // the fault came before the map was emptied
  m.Put(6, 6);             // and the mutex was released
}

TEST(IntIntMapTest, GrowthMatchesTheBucketModel) {
  IntIntMap m;
  // The model needs the table's own starting size, load factor and sign-extending hash, or the two
  // walks would part.
  testing::ChainedWalkModel model(101, 0.75f,
                                  [](int32_t k) { return static_cast<uint64_t>(int64_t{k}); });
  uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    // The unsigned multiply wraps by design, and the subtraction makes some of the keys negative.
    const auto k = static_cast<int32_t>(x >> 8) - (1 << 22);
    m.Put(k, i);
    model.Put(k);
    // Removing from both sides keeps their counts equal, so they grow at the same insertions.
    if (i % 5 == 4) {
      m.Remove(k);
      model.Remove(k);
    }
  }
  EXPECT_EQ(CoreAccess::Of(m).BucketCount(), model.bucket_count());
  EXPECT_EQ(CoreAccess::Of(m).Threshold(), model.threshold());
  EXPECT_EQ(m.KeyArray(), model.Walk());
  EXPECT_EQ(Walk(*m.Keys()), model.Walk());
  // Two growths lead from 101 to 203 and then 407 buckets.
  EXPECT_GE(model.bucket_count(), 407u);  // grew at least twice
}

TEST(IntIntMapTest, ConstructorChecks) {
  // The factory answers a negative capacity or a zero load factor with null; capacity 0 is
  // accepted and becomes one bucket.
  EXPECT_EQ(NewIntIntMap(-1, 0.75f), nullptr);
  EXPECT_EQ(NewIntIntMap(4, 0), nullptr);
  auto one = NewIntIntMap(0, 1.0f);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(CoreAccess::Of(*one).BucketCount(), 1u);
  auto def = NewIntIntMapDefault();
  EXPECT_EQ(CoreAccess::Of(*def).BucketCount(), 101u);
  EXPECT_EQ(CoreAccess::Of(*def).Threshold(), 75);
}

// Each of the 300 keys gets ten adds from each of four threads. Passing the thresholds 75 and 152
// makes the table grow twice while the walker is reading; a lost update would lower the total
// below 12000.
TEST(IntIntMapTest, ConcurrentAddsWithWalkers) {
  IntIntMap m;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < kRounds; ++i) m.Add(i % 300, 1);  // grows the table while others walk
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 100; ++i) {
      auto entries = m.Entries();
      while (entries->HasMoreElements()) {
        auto e = *AnyAs<EntryPtr>(entries->NextElement());
        (void)e->GetValue();
      }
      io::DataOutputX out;
      m.ToBytes(out);
    }
  });
  for (auto& t : threads) t.join();
  int64_t total = 0;
  for (int32_t v : m.ValueArray()) total += v;
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
  EXPECT_EQ(m.Size(), 300);
}

}  // namespace
}  // namespace tarvek::hmap
