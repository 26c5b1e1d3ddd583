/*
 * Exercises a map from int to int that keeps its entries in order: where new and present keys are
 * placed, which end is evicted at the bound, live enumerators, sorting, the byte form and use from
 * several threads. Order is read through KeyArray and numbers through Get, while CoreAccess opens
 * the bucket table underneath. An absent key reads as 0, the same as a stored 0, so tests that
 * must tell them apart look at the order, the size or ContainsKey.
 */
#include "common/util/hmap/int_int_linked_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::hmap {
namespace {

using Ints = std::vector<int32_t>;
using EntryPtr = std::shared_ptr<IntIntLinkedEntry>;

// Stores ten times the key, so a mix-up of key and number shows. It goes through Put, so a bound
// set beforehand applies while filling.
IntIntLinkedMap& Fill(IntIntLinkedMap& m, const Ints& keys) {
  for (int32_t k : keys) m.Put(k, k * 10);
  return m;
}

// Gives the map's serialized bytes from a fresh output, so they can be compared whole.
Bytes Body(const IntIntLinkedMap& m) {
  io::DataOutputX out;
  m.ToBytes(out);
  return out.ToByteArray();
}

TEST(IntIntLinkedMapTest, AddSumsWrappingAndReturnsThePreviousNumber) {
  IntIntLinkedMap m;
  EXPECT_EQ(m.Add(7, 5), 0);  // new key: NONE, stores d itself
  EXPECT_EQ(m.Get(7), 5);
  EXPECT_EQ(m.Add(7, 5), 5);
  EXPECT_EQ(m.Get(7), 10);
  m.Put(1, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(m.Add(1, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(m.Get(1), std::numeric_limits<int32_t>::min());
  // AddFirst puts the new key 2 ahead of 7 and 1; AddLast then moves it to the end and stores -3 +
  // 4 = 1.
  EXPECT_EQ(m.AddFirst(2, -3), 0);
  EXPECT_EQ(m.AddLast(2, 4), -3);
  EXPECT_EQ(m.KeyArray(), (Ints{7, 1, 2}));
  EXPECT_EQ(m.Get(2), 1);
}

// At the bound, a new key pushes out the entry at the end opposite to where it is placed, and
// AddNoOver refuses the key instead. A present key evicts nothing; the First and Last forms move
// it, the plain forms leave it in place.
TEST(IntIntLinkedMapTest, PlacementAndEvictionOfPutsAndAdds) {
  struct Case {
    const char* name;
    // Puts and adds share this signature, so one table can drive them all through a member
    // pointer.
    int32_t (IntIntLinkedMap::*op)(int32_t, int32_t);
    // With 0 there is no bound, and all three filled keys stay.
    int64_t max;
    int32_t key;
    // The number held before the call, or 0 for a new key.
    int32_t result;
    Ints order;
    // What Get gives afterwards; 0 in the refused AddNoOver row means the key is absent.
    int32_t stored;
  };
  // The map holds 1, 2, 3 with numbers 10, 20, 30; every call passes 1.
  const Case cases[] = {
      {"Add new at the bound", &IntIntLinkedMap::Add, 3, 4, 0, {2, 3, 4}, 1},
      {"AddLast new at the bound", &IntIntLinkedMap::AddLast, 3, 4, 0, {2, 3, 4}, 1},
      {"AddFirst new at the bound", &IntIntLinkedMap::AddFirst, 3, 5, 0, {5, 1, 2}, 1},
      {"AddNoOver new at the bound", &IntIntLinkedMap::AddNoOver, 3, 4, 0, {1, 2, 3}, 0},
      {"AddNoOver present at the bound", &IntIntLinkedMap::AddNoOver, 3, 1, 10, {1, 2, 3}, 11},
      {"AddNoOver new below the bound", &IntIntLinkedMap::AddNoOver, 4, 4, 0, {1, 2, 3, 4}, 1},
      {"Put new at the bound", &IntIntLinkedMap::Put, 3, 4, 0, {2, 3, 4}, 1},
      {"PutFirst new at the bound", &IntIntLinkedMap::PutFirst, 3, 4, 0, {4, 1, 2}, 1},
      {"Put present keeps its place", &IntIntLinkedMap::Put, 0, 1, 10, {1, 2, 3}, 1},
      {"PutLast of the first", &IntIntLinkedMap::PutLast, 0, 1, 10, {2, 3, 1}, 1},
      {"PutFirst of the last", &IntIntLinkedMap::PutFirst, 0, 3, 30, {3, 1, 2}, 1},
      {"AddLast of the first", &IntIntLinkedMap::AddLast, 0, 1, 10, {2, 3, 1}, 11},
      {"AddFirst of the last", &IntIntLinkedMap::AddFirst, 0, 3, 30, {3, 1, 2}, 31},
  };
  for (const Case& c : cases) {
    IntIntLinkedMap m;
    Fill(m.SetMax(c.max), {1, 2, 3});
    EXPECT_EQ((m.*c.op)(c.key, 1), c.result) << c.name;
    EXPECT_EQ(m.KeyArray(), c.order) << c.name;
    EXPECT_EQ(m.Get(c.key), c.stored) << c.name;
  }
}

TEST(IntIntLinkedMapTest, LoweredBoundTakesEffectAtTheNextNewKey) {
  IntIntLinkedMap m;
  Fill(m.SetMax(10), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  m.SetMax(3);
  EXPECT_EQ(m.Size(), 10);
  EXPECT_TRUE(m.IsFull());
  m.Put(5, 0);  // present key: nothing pushed out
  EXPECT_EQ(m.Size(), 10);
  // The new key evicts from the front until there is room: 1 to 8 go, then 11 joins 9 and 10.
  m.Put(11, 0);
  EXPECT_EQ(m.KeyArray(), (Ints{9, 10, 11}));
}

TEST(IntIntLinkedMapTest, KeysAreTheirOwnHashAndGrowthKeepsTheOrder) {
  IntIntLinkedMap m;
  m.Put(-1, 1);
  m.Put(-2, 2);
  m.Put(std::numeric_limits<int32_t>::min(), 3);
  // A key is widened to 64 bits with its sign and taken as unsigned before the remainder by 101.
  // That puts -1 in bucket 78; widening without the sign would put it in 67.
  auto& core = CoreAccess::Of(m);
  EXPECT_EQ(core.BucketKeys(78), Ints{-1});
  EXPECT_EQ(core.BucketKeys(77), Ints{-2});
  EXPECT_EQ(core.BucketKeys(45), Ints{std::numeric_limits<int32_t>::min()});
  EXPECT_EQ(m.Get(-1), 1);
  EXPECT_TRUE(m.ContainsKey(-1));
  EXPECT_EQ(m.Remove(-1), 1);
  EXPECT_FALSE(m.ContainsKey(-1));

  IntIntLinkedMap g;
  Ints order;
  // 37 and 1000 share no factor, so these 75 keys are distinct and exactly reach the threshold,
  // 101 * 0.75 cut to 75.
  for (int32_t i = 0; i < 75; ++i) order.push_back((i * 37) % 1000 - 500);
  for (int32_t k : order) g.Put(k, k);
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 101u);
  // The 76th key finds the count at the threshold and grows the table to 2 * 101 + 1 buckets; the
  // new threshold is 152.25 cut to 152.
  g.Put(9999, 0);
  order.push_back(9999);
  EXPECT_EQ(CoreAccess::Of(g).BucketCount(), 203u);
  EXPECT_EQ(CoreAccess::Of(g).Threshold(), 152);
  EXPECT_EQ(g.KeyArray(), order);
}

TEST(IntIntLinkedMapTest, EmptyMapAnswersZero) {
  IntIntLinkedMap m;
  EXPECT_EQ(m.GetFirstKey(), 0);
  EXPECT_EQ(m.GetLastKey(), 0);
  EXPECT_EQ(m.GetFirstValue(), 0);
  EXPECT_EQ(m.GetLastValue(), 0);
  EXPECT_EQ(m.RemoveFirst(), 0);
  EXPECT_EQ(m.RemoveLast(), 0);
  EXPECT_EQ(m.Get(42), 0);
  EXPECT_EQ(m.Remove(42), 0);
  // No entry exists, so the 0 that stands for "nothing" must not count as a held number.
  EXPECT_FALSE(m.ContainsValue(0));
  Fill(m, {1, 2, 3});
  EXPECT_EQ(m.GetFirstKey(), 1);
  EXPECT_EQ(m.GetLastValue(), 30);
  EXPECT_EQ(m.RemoveFirst(), 10);
  EXPECT_EQ(m.RemoveLast(), 30);
  EXPECT_EQ(m.KeyArray(), Ints{2});
  EXPECT_TRUE(m.ContainsValue(20));
  EXPECT_FALSE(m.ContainsValue(10));
}

TEST(IntIntLinkedMapTest, EnumeratorsAreLiveAndSurviveRemoval) {
  IntIntLinkedMap m;
  Fill(m, {1, 2, 3, 4});

  // Removing the entry just handed out: the walk goes on.
  auto keys = m.Keys();
  Ints seen;
  while (keys->HasMoreElements()) {
    const int32_t k = keys->NextInt();
    seen.push_back(k);
    m.Remove(k);
  }
  EXPECT_EQ(seen, (Ints{1, 2, 3, 4}));
  // Past the end NextInt gives 0 and raises nothing, so only HasMoreElements can tell the end from
  // a real key 0.
  EXPECT_EQ(keys->NextInt(), 0);
  EXPECT_TRUE(m.IsEmpty());

  // Removing the entry it would hand out next: that removed record comes out, then the walk ends.
  Fill(m, {1, 2, 3, 4});
  auto entries = m.Entries();
  auto first = *AnyAs<EntryPtr>(entries->NextElement());
  EXPECT_EQ(first->GetKey(), 1);
  m.Remove(2);
  ASSERT_TRUE(entries->HasMoreElements());
  auto removed = *AnyAs<EntryPtr>(entries->NextElement());
  EXPECT_EQ(removed->GetKey(), 2);
  EXPECT_EQ(removed->GetValue(), 0);  // NONE
  EXPECT_FALSE(entries->HasMoreElements());
  EXPECT_TRUE(IsNone(entries->NextElement()));

  auto values = m.Values();
  Ints numbers;
  while (values->HasMoreElements()) numbers.push_back(values->NextInt());
  // The enumerator follows the links as they are now, so key 2's number 20 is gone.
  EXPECT_EQ(numbers, (Ints{10, 30, 40}));
}

TEST(IntIntLinkedMapTest, EntryRecordAccessors) {
  IntIntLinkedMap m;
  m.Put(-1, 2);
  m.Put(5, 2);
  auto entries = m.Entries();
  auto a = *AnyAs<EntryPtr>(entries->NextElement());
  auto b = *AnyAs<EntryPtr>(entries->NextElement());
  // The key -1 widens to 64 one bits, which are then xored with the number 2.
  EXPECT_EQ(a->HashCode(), ~uint64_t{0} ^ 2);
  EXPECT_EQ(a->ToString(), "-1=2");
  EXPECT_FALSE(a->Equals(*b));
  EXPECT_EQ(a->SetValue(7), 2);
  EXPECT_EQ(m.Get(-1), 7);  // the record is the map's number
}

TEST(IntIntLinkedMapTest, SortByKey) {
  IntIntLinkedMap m;
  m.Put(3, 30);
  m.Put(1, 10);
  m.Put(2, 20);
  // The comparison works as "a goes before b", like a standard library ordering.
  m.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(m.ToString(), "{1=10, 2=20, 3=30}");

  // A bound lowered below the count keeps the last entries of the sorted order.
  m.SetMax(2);
  m.Sort([](int32_t a, int32_t b) { return a > b; });
  // The sorted order is 3, 2, 1; with room for two, the leading 3 is dropped.
  EXPECT_EQ(m.ToString(), "{2=20, 1=10}");

  // A fault from the comparison leaves the map as it was and usable.
  EXPECT_THROW(m.Sort([](int32_t, int32_t) -> bool { throw Fault("boom"); }), Fault);
  EXPECT_EQ(m.ToString(), "{2=20, 1=10}");
  m.Put(0, 0);
  // The bound of 2 still holds after the failed sort, so adding 0 evicts 2 from the front.
  EXPECT_EQ(m.KeyArray(), (Ints{1, 0}));

  IntIntLinkedMap empty;
  empty.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(empty.ToString(), "{}");
}

TEST(IntIntLinkedMapTest, MapBody) {
  IntIntLinkedMap m;
  EXPECT_EQ(Body(m), Bytes{0x00});
  m.Put(1, 300);
  m.Put(-2, 5);
  // The pair count comes first, then key and number in map order. Each integer is a length byte
  // followed by that many bytes, highest first: 300 is 02 01 2C and -2 is 01 FE. Zero is the
  // single byte 00.
  const Bytes body{0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x2C, 0x01, 0xFE, 0x01, 0x05};
  EXPECT_EQ(Body(m), body);
  EXPECT_EQ(m.ToString(), "{1=300, -2=5}");

  IntIntLinkedMap copy;
  io::DataInputX in(body);
  EXPECT_EQ(&copy.ToObject(in), &copy);
  EXPECT_EQ(copy.ToString(), "{1=300, -2=5}");

  const Bytes zero{0x00};
  io::DataInputX none(zero);
  // A body with no pairs leaves the present entries alone, because reading merges and does not
  // clear first.
  copy.ToObject(none);
  EXPECT_EQ(copy.Size(), 2);
}

TEST(IntIntLinkedMapTest, ToObjectMergesAndKeepsTheLow32Bits) {
  IntIntLinkedMap m;
  m.Put(1, 9);
  m.Put(3, 3);
  // {1 -> 4, 2 -> 8, 0x100000005 -> 0x1FFFFFFFF}
  const Bytes body{0x01, 0x03, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x01, 0x08, 0x05,
                   0x01, 0x00, 0x00, 0x00, 0x05, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  io::DataInputX in(body);
  m.ToObject(in);
  // Key 1 is overwritten in place and 3 is untouched, while 2 and 5 are appended. 0x100000005 is
  // cut to 5 and 0x1FFFFFFFF to -1.
  EXPECT_EQ(m.ToString(), "{1=4, 3=3, 2=8, 5=-1}");
}

TEST(IntIntLinkedMapTest, ShortBodyFaultKeepsThePairsReadBefore) {
  // Three pairs announced; the second number is short a byte, the third pair is missing.
  const Bytes body{0x01, 0x03, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x05};
  IntIntLinkedMap m;
  io::DataInputX in(body);
  EXPECT_THROW(m.ToObject(in), Fault);
  EXPECT_EQ(m.Get(1), 4);
  EXPECT_EQ(m.Get(2), 0x0500);  // padded with a zero byte
  m.Put(9, 9);                  // the mutex was released
  // Keys 1 and 2 from the broken body, plus 9.
  EXPECT_EQ(m.Size(), 3);
}

// Forty keys under a bound of 50 leave ten places for AddNoOver to fill and then be refused. Four
// threads add 50 times to each of the forty keys, so each should end at 200.
TEST(IntIntLinkedMapTest, ConcurrentAddsWithWalkers) {
  IntIntLinkedMap m;
  m.SetMax(50);
  for (int32_t k = 0; k < 40; ++k) m.Put(k, 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kRounds; ++i) {
        m.Add(i % 40, 1);
        // The thread number spaces these keys out so that no two threads use the same one, and all
        // lie above the forty counted keys.
        if (i % 7 == 0) m.AddNoOver(1000 + t * kRounds + i, 1);
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 200; ++i) {
      auto entries = m.Entries();
      while (entries->HasMoreElements()) {
        auto e = *AnyAs<EntryPtr>(entries->NextElement());
        (void)e->GetValue();
      }
      io::DataOutputX out;
      m.ToBytes(out);
      (void)m.ToString();
    }
  });
  // The threads hold references to the map, and the totals are final only once all have ended.
  for (auto& t : threads) t.join();
  EXPECT_LE(m.Size(), 50);
  // Adds of present keys and AddNoOver never evict, so no count was lost.
  int64_t total = 0;
  for (int32_t k = 0; k < 40; ++k) total += m.Get(k);
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace tarvek::hmap
