/*
 * Checks the ordered map with 64-bit keys: its hash, its constructor defaults, its neutral
 * results, the release of very long chains, and use from two threads. The concurrent test has one
 * writer changing contents, order and bound while a reader walks keys, values and records. It
 * rests on one invariant: both threads store only values equal to their key, so the reader can
 * check a record without knowing what the writer is doing.
 */
#include "common/util/hmap/long_key_linked_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvek::hmap {
namespace {

using Ref = std::shared_ptr<const int64_t>;
using Map = LongKeyLinkedMap<Ref>;
using Entry = LongKeyLinkedEntry<Ref>;
using Longs = std::vector<int64_t>;

Ref N(int64_t v) { return std::make_shared<const int64_t>(v); }

TEST(LongKeyLinkedMapTest, KeysFoldTheirHighHalf) {
  // The hash is the key XORed with its own upper half, shifted down with sign: for -1 that is -1
  // XOR -1, or 0.
  EXPECT_EQ(LongKeyHash(-1), 0u);
  // The upper half stays in the result, so the full 64-bit number goes into the modulo;
  // 0x100000001 mod 101 is 69.
  EXPECT_EQ(LongKeyHash(int64_t{1} << 32), 0x100000001u);
  Map m;
  m.Put(-1, N(1));
  m.Put(int64_t{1} << 32, N(2));
  auto& core = CoreAccess::Of(m);
  EXPECT_EQ(core.BucketKeys(0), Longs{-1});
  EXPECT_EQ(core.BucketKeys(69), Longs{int64_t{1} << 32});
  EXPECT_EQ(*m.Get(int64_t{1} << 32), 2);
  EXPECT_EQ(m.Get(1), nullptr);
}

TEST(LongKeyLinkedMapTest, ConstructorFallsBackToTheDefaults) {
  struct Case {
    int64_t capacity;
    float load_factor;
    size_t buckets;
    int64_t threshold;
  };
  // A capacity of zero or less becomes 101, and a load factor that isn't positive becomes 0.75;
  // each falls back on its own, so -5 with 1.0 keeps 1.0. NaN fails ordered comparisons, so it
  // needs a check that rejects it too. The threshold is rounded down: 701 times 0.75 is 525.75,
  // giving 525.
  const Case cases[] = {
      {101, 0.75f, 101, 75}, {0, 0.75f, 101, 75},       {-5, 1.0f, 101, 101},
      {701, 0.0f, 701, 525}, {701, -1.0f, 701, 525},    {701, std::nanf(""), 701, 525},
      {701, 1.0f, 701, 701}, {5000, 0.75f, 5000, 3750},
  };
  for (const Case& c : cases) {
    auto m = NewLongKeyLinkedMap<Ref>(c.capacity, c.load_factor);
    auto& core = CoreAccess::Of(*m);
    EXPECT_EQ(core.BucketCount(), c.buckets) << c.capacity << " " << c.load_factor;
    EXPECT_EQ(core.Threshold(), c.threshold) << c.capacity << " " << c.load_factor;
    for (int64_t k = 0; k < 1000; ++k) m->Put(k, nullptr);  // usable and growing
    EXPECT_EQ(m->Size(), 1000);
  }
  EXPECT_EQ(CoreAccess::Of(*NewLongKeyLinkedMapDefault<Ref>()).BucketCount(), 101u);
}

TEST(LongKeyLinkedMapTest, NeutralResults) {
  Map m;
  EXPECT_EQ(m.GetFirstKey(), 0);
  EXPECT_EQ(*AnyAs<int64_t>(m.RemoveFirst()), 0);
  EXPECT_EQ(*AnyAs<int64_t>(m.RemoveLast()), 0);
  EXPECT_EQ(*AnyAs<std::string>(m.Put(3, N(30))), "");
  EXPECT_EQ(**AnyAs<Ref>(m.Put(3, N(31))), 30);
  m.Put(4, N(40));
  EXPECT_EQ(m.ToString(), "{3=31, 4=40}");

  auto keys = m.Keys();
  auto values = m.Values();
  Longs seen;
  while (keys->HasMoreElements()) seen.push_back(keys->NextLong());
  while (values->HasMoreElements()) seen.push_back(**AnyAs<Ref>(values->NextElement()));
  EXPECT_EQ(seen, (Longs{3, 4, 31, 40}));
  // A finished key walk gives 0 and a finished value walk an empty text, so neither result alone
  // proves that an element was read.
  EXPECT_EQ(keys->NextLong(), 0);
  EXPECT_EQ(*AnyAs<std::string>(values->NextElement()), "");
}

TEST(LongKeyLinkedMapTest, LongChainsAreFreedWithoutRecursion) {
  // Large enough that freeing the records through nested destructor calls, one per link, would be
  // likely to exhaust the stack.
  constexpr int64_t kCount = 1000000;
  auto m = std::make_unique<LongKeyLinkedMap<int64_t>>();
  for (int64_t k = 0; k < kCount; ++k) m->Put(k, k);
  // Enumerators keep the old chain alive across Clear and the core alive after the map is gone;
  // the last of them to go frees the whole chain.
  auto keys = m->Keys();
  auto entries = m->Entries();
  EXPECT_EQ(keys->NextLong(), 0);
  auto held = *AnyAs<std::shared_ptr<LongKeyLinkedEntry<int64_t>>>(entries->NextElement());
  m->Clear();
  m->Put(-1, -1);
  // The walk goes on along the old chain to 1 and doesn't see -1, which was put after Clear.
  EXPECT_EQ(keys->NextLong(), 1);
  m.reset();
  EXPECT_EQ(keys->NextLong(), 2);
  keys.reset();
  entries.reset();
  // A record held on its own keeps its key and value after the chain around it has been freed.
  EXPECT_EQ(held->GetValue(), 0);
  EXPECT_EQ(held->GetKey(), 0);
}

TEST(LongKeyLinkedMapConcurrentTest, PutsAndRemovesAtTheBoundWhileAnotherTaskWalks) {
  Map m;
  m.SetMax(8);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int64_t i = 0; i < 20000; ++i) {
      if (i % 7 == 0) {
        m.PutFirst(i, N(i));
      } else {
        m.Put(i, N(i));
      }
      if (i % 3 == 0) m.Remove(i - 2);
      if (i % 11 == 0) m.RemoveFirst();
      if (i % 13 == 0) m.PutLast(i - 1, N(i - 1));
      if (i % 997 == 0) m.Clear();
      if (i % 499 == 0) m.Sort([](int64_t a, int64_t b) { return a > b; });
      // The bound varies between 4 and 11, which is why the reader can expect a size of at most 12
      // at any moment.
      if (i % 101 == 0) m.SetMax(4 + i % 8);
    }
    writing = false;
  });
  std::thread reader([&] {
    int64_t handed = 0;
    // Runs until at least 3000 rounds are done and the writer has finished, so the walks overlap
    // the writes; the break past 100000 rounds limits a long wait.
    for (int round = 0; round < 3000 || writing; ++round) {
      auto keys = m.Keys();
      while (keys->HasMoreElements()) keys->NextLong();
      auto values = m.Values();
      while (values->HasMoreElements()) {
        // Naming the Any keeps the object alive while the pointer from AnyAs is in use.
        Any v = values->NextElement();
        // The writer may empty the map after HasMoreElements, in which case the result isn't a Ref
        // and is skipped.
        if (auto* r = AnyAs<Ref>(v)) handed += **r >= 0;
      }
      auto entries = m.Entries();
      while (entries->HasMoreElements()) {
        Any element = entries->NextElement();
        auto* e = AnyAs<std::shared_ptr<Entry>>(element);
        if (e == nullptr) continue;
        // A copy is taken once, because the writer may change the record between the null check
        // and the comparison.
        Ref value = (*e)->GetValue();
        if (value != nullptr) {
          EXPECT_EQ(*value, (*e)->GetKey());
        }
        (*e)->SetValue(N((*e)->GetKey()));
      }
      EXPECT_LE(m.Size(), 12);
      m.IsFull();
      if (round > 100000) break;
    }
    EXPECT_GE(handed, 0);
  });
  writer.join();
  reader.join();
  // Both threads have been joined, so the two counts can be compared without a change in between.
  EXPECT_EQ(static_cast<int64_t>(m.KeyArray().size()), m.Size());
  EXPECT_LE(m.Size(), 12);
}

}  // namespace
}  // namespace tarvek::hmap
