/*
 * Checks a map from 64-bit integers to 64-bit integers that keeps arrival order, looking both at
 * its results and at its bucket table. The tests fill a map and read it back by key, array and
 * enumerator, while CoreAccess shows the bucket count, the growth threshold and the keys of one
 * bucket. The first test sets NONE to -1, because some results are the settable NONE and others a
 * fixed 0, which the default could not tell apart. The last one sends a map through bytes and
 * compares the two text forms, so order is checked along with content.
 */
#include "common/util/hmap/long_long_linked_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::hmap {
namespace {

using Longs = std::vector<int64_t>;
using EntryPtr = std::shared_ptr<LongLongLinkedEntry>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(LongLongLinkedMapTest, SettableNoneAndNeutralZeros) {
  auto m = NewLongLongLinkedMapDefault();
  m->SetNullValue(-1);
  EXPECT_EQ(m->Get(5), -1);
  EXPECT_EQ(m->Remove(5), -1);
  EXPECT_EQ(m->Put(5, 50), -1);  // a new key gives NONE
  EXPECT_EQ(m->Add(6, 60), -1);
  auto entries = m->Entries();
  auto e = *AnyAs<EntryPtr>(entries->NextElement());
  EXPECT_EQ(m->Remove(5), 50);
  EXPECT_EQ(e->GetValue(), -1);  // a removed record reads NONE
  EXPECT_EQ(m->RemoveFirst(), 60);
  EXPECT_EQ(m->RemoveFirst(), 0);  // empty: 0, not NONE
  EXPECT_EQ(m->GetLastValue(), 0);
}

TEST(LongLongLinkedMapTest, SumsWrapAt64Bits) {
  LongLongLinkedMap m;
  m.Put(kMin, kMax);
  // Add returns the value held before the sum, so the wrap shows only in the Get that follows:
  // kMax + 1 becomes kMin, and AddLast with -1 takes it back to kMax.
  EXPECT_EQ(m.Add(kMin, 1), kMax);
  EXPECT_EQ(m.Get(kMin), kMin);
  EXPECT_EQ(m.AddLast(kMin, -1), kMin);
  EXPECT_EQ(m.Get(kMin), kMax);
}

TEST(LongLongLinkedMapTest, ConstructorChecks) {
  auto one = NewLongLongLinkedMap(0, 0.75f);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(CoreAccess::Of(*one).BucketCount(), 1u);
  // 1 * 0.75 is cut to 0, so the very first key makes the table grow to 2 * 1 + 1 = 3 buckets,
  // with 2.25 cut to a threshold of 2.
  EXPECT_EQ(CoreAccess::Of(*one).Threshold(), 0);
  one->Put(1, 1);
  EXPECT_EQ(CoreAccess::Of(*one).BucketCount(), 3u);
  EXPECT_EQ(CoreAccess::Of(*one).Threshold(), 2);

  // The factory answers bad arguments with null, where the constructor throws a Fault.
  EXPECT_EQ(NewLongLongLinkedMap(-1, 0.75f), nullptr);
  EXPECT_EQ(NewLongLongLinkedMap(10, 0), nullptr);
  EXPECT_EQ(NewLongLongLinkedMap(10, std::nanf("")), nullptr);
  try {
    LongLongLinkedMap bad(-1, 0.75f);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Capacity Error: -1");
  }
  try {
    LongLongLinkedMap bad(10, -0.5f);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Load Count Error: -0.500000");
  }
}

TEST(LongLongLinkedMapTest, KeysHashAsUnsignedAndEnumeratorsGiveKeysOrNumbers) {
  LongLongLinkedMap m;
  m.Put(-1, 7);  // 2^64 - 1 mod 101 = 78
  m.Put(kMax, 8);
  EXPECT_EQ(CoreAccess::Of(m).BucketKeys(78), Longs{-1});
  EXPECT_EQ(CoreAccess::Of(m).BucketKeys(static_cast<size_t>(uint64_t(kMax) % 101)), Longs{kMax});
  auto keys = m.Keys();
  auto values = m.Values();
  Longs k, v;
  while (keys->HasMoreElements()) k.push_back(keys->NextLong());
  while (values->HasMoreElements()) v.push_back(values->NextLong());
  EXPECT_EQ(k, (Longs{-1, kMax}));
  EXPECT_EQ(v, (Longs{7, 8}));
  EXPECT_EQ(keys->NextLong(), 0);
  EXPECT_EQ(m.KeyArray(), (Longs{-1, kMax}));

  auto entries = m.Entries();
  auto e = *AnyAs<EntryPtr>(entries->NextElement());
  // The record hash is the key as unsigned XOR the value: -1 is all ones, and 7 clears its lowest
  // three bits.
  EXPECT_EQ(e->HashCode(), ~uint64_t{0} ^ 7);
  EXPECT_EQ(e->ToString(), "-1=7");
}

TEST(LongLongLinkedMapTest, MapBody) {
  LongLongLinkedMap m;
  m.Put(0, 0);
  io::DataOutputX out;
  m.ToBytes(out);
  EXPECT_EQ(out.ToByteArray(), (Bytes{0x01, 0x01, 0x00, 0x00}));

  LongLongLinkedMap wide;
  wide.Put(kMin, kMax);
  wide.Put(1LL << 40, -300);
  io::DataOutputX wide_out;
  wide.ToBytes(wide_out);
  LongLongLinkedMap back;
  io::DataInputX in(wide_out.ToByteArray());
  back.ToObject(in);
  EXPECT_EQ(back.ToString(), wide.ToString());
  EXPECT_EQ(back.Get(kMin), kMax);
}

}  // namespace
}  // namespace tarvek::hmap
