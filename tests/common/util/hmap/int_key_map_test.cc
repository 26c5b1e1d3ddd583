/*
 * Checks the int-keyed chained hash map against fixed hash values, against an independent bucket
 * model, and under threads. Walk order runs from the highest bucket down to the lowest, so several
 * tests assert exact key sequences and not just membership. CoreAccess opens the table's bucket
 * count, threshold and chains, which the public methods don't show. The growth test sends the same
 * puts and removes to the map and to ChainedWalkModel, then compares their walks, so the two must
 * receive identical operations in the same order.
 */
#include "common/util/hmap/int_key_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/fault.h"
#include "tests/common/util/hmap/chained_walk_model.h"

namespace tarvek::hmap {
namespace {

using Ref = std::shared_ptr<const std::string>;
using Map = IntKeyMap<Ref>;
using EntryPtr = std::shared_ptr<IntKeyEntry<Ref>>;
using Ints = std::vector<int32_t>;

// Each call makes a new object, so two calls with the same text give unequal references; tests
// that compare references rely on this.
Ref S(const char* s) { return std::make_shared<const std::string>(s); }

// Turns a thrown Fault into its text so that messages can be compared; a call that returns
// normally gives a marker that matches no expected message. Exceptions of other types pass through
// and fail the test.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "<no fault>";
}

Ints WalkKeys(const Map& m) {
  Ints out;
  auto keys = m.Keys();
  while (keys->HasMoreElements()) out.push_back(keys->NextInt());
  return out;
}

// The mixing hash as the algorithm states it, written apart from the code under test.
uint64_t ModelHash(int32_t k) {
  // The shifts act on a signed value, so a negative key brings in one bits: -1 stays -1 in each of
  // the five terms, and their XOR is -1 again. For 128 the terms are 128, 0, 0, 1 and 8, giving
  // 137.
  const int32_t mixed = k ^ (k >> 20) ^ (k >> 12) ^ (k >> 7) ^ (k >> 4);
  // Clearing the top bit keeps the result in 31 bits before it widens to 64, so -1 ends as
  // 2147483647 and not as a huge sign-extended number.
  return static_cast<uint32_t>(mixed) & 0x7FFFFFFFu;
}

TEST(IntKeyMapTest, HashVectorsAndBuckets) {
  const struct {
    int32_t key;
    uint64_t hash;
  } vectors[] = {
      {1, 1},
      {128, 137},
      {1000000, 1026068},
      {-1, 2147483647},
      {std::numeric_limits<int32_t>::min(), 117962752},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(IntKeyMapHash(v.key), v.hash) << v.key;
    EXPECT_EQ(ModelHash(v.key), v.hash) << v.key;
  }

  auto m = NewIntKeyMap<Ref>(101, 0.75f);
  m->Put(1, S("a"));
  m->Put(1000000, S("b"));
  m->Put(-1, S("c"));
  auto& core = CoreAccess::Of(*m);
  // With 101 buckets, 1026068 mod 101 is 9 and 2147483647 mod 101 is 33, which places the three
  // keys in buckets 1, 9 and 33.
  EXPECT_EQ(core.BucketKeys(1), Ints{1});
  EXPECT_EQ(core.BucketKeys(9), Ints{1000000});
  EXPECT_EQ(core.BucketKeys(33), Ints{-1});
  EXPECT_EQ(*m->Get(1000000), "b");
  // The reverse of the bucket numbers: 33, then 9, then 1.
  EXPECT_EQ(WalkKeys(*m), (Ints{-1, 1000000, 1}));
}

TEST(IntKeyMapTest, GrowthMatchesTheBucketModel) {
  // As its users make it: sized for n entries with load factor 1.0, then overfilled.
  auto m = NewIntKeyMap<Ref>(40, 1.0f);
  testing::ChainedWalkModel model(40, 1.0f, ModelHash);
  uint32_t x = 777;
  for (int i = 0; i < 500; ++i) {
    // A fixed seed with wrapping unsigned arithmetic gives the same spread of positive and
    // negative keys on each run, so a failure can be repeated.
    x = x * 1664525u + 1013904223u;
    const auto k = static_cast<int32_t>(x);
    m->Put(k, nullptr);
    model.Put(k);
    if (i % 4 == 3) {
      // The key to drop is picked from the map's own contents, so the removal always hits a
      // present key. The size can't be zero here, because three of every four rounds only add.
      const int32_t gone = m->KeyArray()[static_cast<size_t>(i) % static_cast<size_t>(m->Size())];
      m->Remove(gone);
      model.Remove(gone);
    }
  }
  // Keys that share buckets across growths, so chain order matters.
  for (int32_t k = 0; k < 2000; k += 81) {
    m->Put(k, nullptr);
    model.Put(k);
  }
  EXPECT_EQ(CoreAccess::Of(*m).BucketCount(), model.bucket_count());
  EXPECT_EQ(CoreAccess::Of(*m).Threshold(), model.threshold());
  EXPECT_GE(model.bucket_count(), 327u);  // 40 -> 81 -> 163 -> 327 at least
  // Equal walks need equal chain order as well as equal buckets, so this also catches a growth
  // step that relinks records in another order.
  EXPECT_EQ(m->KeyArray(), model.Walk());
  EXPECT_EQ(WalkKeys(*m), model.Walk());
  Ints from_entries;
  auto entries = m->Entries();
  while (entries->HasMoreElements()) {
    from_entries.push_back((*AnyAs<EntryPtr>(entries->NextElement()))->GetKey());
  }
  EXPECT_EQ(from_entries, model.Walk());
}

TEST(IntKeyMapTest, ConstructorShapes) {
  auto m = NewIntKeyMap<Ref>(0, 1.0f);
  ASSERT_NE(m, nullptr);
  auto& core = CoreAccess::Of(*m);
  // A capacity of 0 becomes one bucket. Growth happens when a new key arrives while the count has
  // reached the threshold, and the new length is twice the old plus one: the second key makes 1
  // into 3, the fourth makes 3 into 7.
  EXPECT_EQ(core.BucketCount(), 1u);
  EXPECT_EQ(core.Threshold(), 1);
  m->Put(10, S("a"));
  EXPECT_EQ(core.BucketCount(), 1u);
  m->Put(11, S("b"));
  EXPECT_EQ(core.BucketCount(), 3u);
  m->Put(12, S("c"));
  EXPECT_EQ(core.BucketCount(), 3u);
  m->Put(13, S("d"));
  EXPECT_EQ(core.BucketCount(), 7u);

  // The factory function reports bad arguments with a null pointer, while the constructor throws a
  // Fault for the same values.
  EXPECT_EQ(NewIntKeyMap<Ref>(-1, 1.0f), nullptr);
  EXPECT_EQ(NewIntKeyMap<Ref>(4, 0), nullptr);
  EXPECT_EQ(FaultText([] { Map(-1, 1.0f); }), "Capacity Error: -1");
  EXPECT_EQ(FaultText([] { Map(4, 0); }), "Load Count Error: 0.000000");
}

TEST(IntKeyMapTest, PutGetRemoveAndContainsValue) {
  Map m(101, 0.75f);
  auto a = S("a");
  EXPECT_EQ(m.Put(1, a), nullptr);
  EXPECT_EQ(m.Put(1, S("b")), a);
  EXPECT_EQ(*m.Get(1), "b");
  EXPECT_EQ(m.Get(2), nullptr);
  EXPECT_TRUE(m.ContainsKey(1));

  const Ref c = S("c");
  m.Put(202, c);
  EXPECT_TRUE(m.ContainsValue(c));
  EXPECT_FALSE(m.ContainsValue(a));       // replaced
  EXPECT_FALSE(m.ContainsValue(S("c")));  // shared references compare by identity
  EXPECT_EQ(m.Remove(202), c);
  EXPECT_FALSE(m.ContainsValue(c));
}

TEST(IntKeyMapTest, EntryRecordAccessors) {
  Map m(101, 0.75f);
  m.Put(5, S("x"));
  auto entries = m.Entries();
  // The copy of the shared pointer is taken before the temporary Any dies at the end of the
  // statement.
  auto e = *AnyAs<EntryPtr>(entries->NextElement());
  EXPECT_EQ(e->HashCode(), 5);
  EXPECT_EQ(e->ToString(), "5=x");
  EXPECT_EQ(e->SetValue(nullptr), nullptr);  // refused: the old value stays
  EXPECT_EQ(*e->GetValue(), "x");
  EXPECT_EQ(*e->SetValue(S("y")), "x");
  EXPECT_EQ(*m.Get(5), "y");

  auto clone = e->Clone();
  EXPECT_NE(clone, e);
  EXPECT_TRUE(clone->Equals(*e));
  EXPECT_EQ(clone->GetValue(), e->GetValue());  // the value reference is shared

  // Removal hands the value to the caller and takes it out of the record, so a record held from an
  // earlier walk no longer shows it.
  EXPECT_EQ(*m.Remove(5), "y");
  EXPECT_EQ(e->GetValue(), nullptr);  // a removed record is left with none
  EXPECT_EQ(m.Remove(5), nullptr);
}

TEST(IntKeyMapTest, EnumeratorsAndTheirFaults) {
  Map m(101, 0.75f);
  m.Put(1, S("a"));
  auto values = m.Values();
  EXPECT_EQ(**AnyAs<Ref>(values->NextElement()), "a");
  EXPECT_FALSE(values->HasMoreElements());
  EXPECT_EQ(FaultText([&] { values->NextElement(); }), "Panic NextElement no more next");

  auto entries = m.Entries();
  // The enumerator object offers both interfaces, so a cross-cast reaches NextInt even from an
  // entry walk.
  auto* as_int = dynamic_cast<IntEnumer*>(entries.get());
  ASSERT_NE(as_int, nullptr);
  EXPECT_EQ(as_int->NextInt(), 1);  // keys, whatever the type
  EXPECT_EQ(FaultText([&] { as_int->NextInt(); }), "Panic NextInt no more next");

  auto keys = m.Keys();
  EXPECT_EQ(*AnyAs<int32_t>(dynamic_cast<Enumeration*>(keys.get())->NextElement()), 1);
}

TEST(IntKeyMapTest, EnumeratorKeepsItsBucketArrayAcrossGrowthAndClear) {
  Map m(1, 1.0f);
  m.Put(0, S("a"));
  auto keys = m.Keys();
  for (int32_t k = 1; k < 50; ++k) m.Put(k, S("b"));  // several growths under the walk
  int steps = 0;
  // Growth relinks records while the old walk is still running, so the number of steps isn't
  // fixed; the cap of 100 keeps the test finite.
  while (keys->HasMoreElements() && steps < 100) {
    keys->NextInt();
    ++steps;
  }
  EXPECT_GE(steps, 1);

  auto again = m.Keys();
  m.Clear();
  EXPECT_FALSE(again->HasMoreElements());
  EXPECT_EQ(m.Size(), 0);
  // Fifty keys at load factor 1.0 take the table through 1, 3, 7, 15, 31 and 63 buckets.
  EXPECT_EQ(CoreAccess::Of(m).BucketCount(), 63u);  // the table does not shrink
}

TEST(IntKeyMapTest, PutAllKeyArrayAndTexts) {
  Map m(101, 0.75f);
  m.PutAll(nullptr);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.ToString(), "{}");
  EXPECT_EQ(m.ToFormatString(), "{\n}");

  m.Put(1, S("a"));
  EXPECT_EQ(m.ToFormatString(), "{\n\t1=a\n}");
  m.Put(2, S("b"));
  m.Put(3, nullptr);
  EXPECT_EQ(m.KeyArray(), (Ints{3, 2, 1}));
  EXPECT_EQ(m.ToString(), "{3=<nil>, 2=b, 1=a}");

  Map other(7, 1.0f);
  other.Put(2, S("z"));
  // Key 2 is present in both maps, so its value is overwritten and only 1 and 3 are added, giving
  // size 3.
  other.PutAll(&m);
  EXPECT_EQ(other.Size(), 3);
  EXPECT_EQ(*other.Get(2), "b");
  other.PutAll(&other);  // walking itself while putting present keys
  EXPECT_EQ(other.Size(), 3);
}

TEST(IntKeyMapTest, ConcurrentPutsRemovesAndWalks) {
  Map m(16, 1.0f);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int32_t i = 0; i < 2000; ++i) {
        // Each thread owns a separate key range, so the threads contend for the table but not for
        // keys. Odd offsets are removed again, which leaves 1000 keys per thread and makes the
        // final size exact.
        const int32_t k = t * 100000 + i;
        m.Put(k, S("v"));
        if (i % 2 == 1) m.Remove(k);
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 100; ++i) {
      auto entries = m.Entries();
      while (entries->HasMoreElements()) {
        try {
          auto e = *AnyAs<EntryPtr>(entries->NextElement());
          (void)e->GetValue();
        } catch (const Fault&) {
          break;  // emptied between the two calls
        }
      }
      (void)m.ToString();
      (void)m.KeyArray();
      (void)m.ContainsValue(nullptr);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Size(), kThreads * 1000);
  EXPECT_EQ(m.KeyArray().size(), static_cast<size_t>(kThreads * 1000));
}

}  // namespace
}  // namespace tarvek::hmap
