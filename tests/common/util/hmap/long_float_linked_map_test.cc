/*
 * Checks the ordered map from 64-bit keys to single floats: its byte form, its arithmetic and its
 * enumerators. Values are compared by the IEEE rules, so NaN is stored and read back but matches
 * nothing.
 */
#include "common/util/hmap/long_float_linked_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::hmap {
namespace {

using EntryPtr = std::shared_ptr<LongFloatLinkedEntry>;

TEST(LongFloatLinkedMapTest, MapBodyAndText) {
  auto m = NewLongFloatLinkedMap();
  m->Put(7, 1.5f);
  io::DataOutputX out;
  m->ToBytes(out);
  // The same bytes are expected from the writer and fed to the reader, so a format change on one
  // side alone fails the test.
  const Bytes body{0x01, 0x01, 0x01, 0x07, 0x3F, 0xC0, 0x00, 0x00};
  EXPECT_EQ(out.ToByteArray(), body);
  EXPECT_EQ(m->ToString(), "{7=1.500000}");

  LongFloatLinkedMap back;
  io::DataInputX in(body);
  back.ToObject(in);
  EXPECT_EQ(back.Get(7), 1.5f);
  EXPECT_EQ(LongFloatLinkedMap().ToString(), "{}");
}

TEST(LongFloatLinkedMapTest, SingleSumsAndIeeeEquality) {
  LongFloatLinkedMap m;
  m.Put(1, 0.1f);
  // Add returns the value from before the addition; the sum is kept in single precision, as the
  // next check shows.
  EXPECT_EQ(m.Add(1, 0.2f), 0.1f);
  EXPECT_EQ(m.Get(1), 0.1f + 0.2f);
  m.Put(2, std::nanf(""));
  EXPECT_FALSE(m.ContainsValue(std::nanf("")));
  EXPECT_TRUE(m.ContainsValue(0.1f + 0.2f));
  EXPECT_TRUE(std::isnan(m.Get(2)));

  auto entries = m.Entries();
  auto a = *AnyAs<EntryPtr>(entries->NextElement());
  auto nan = *AnyAs<EntryPtr>(entries->NextElement());
  EXPECT_FALSE(nan->Equals(*nan));  // a NaN value equals nothing
  EXPECT_TRUE(a->Equals(*a));
  EXPECT_EQ(a->ToString(), "1=0.300000");
}

TEST(LongFloatLinkedMapTest, OneEnumeratorTypeServesKeysAndValues) {
  LongFloatLinkedMap m;
  m.Put(7, 1.5f);
  m.Put(-3, -2.0f);
  auto keys = m.Keys();
  auto values = m.Values();
  // Both enumerators have the same type, and the method called picks keys or values. They hold
  // separate positions, so using up one leaves the other at its start.
  EXPECT_EQ(keys->NextLong(), 7);
  EXPECT_EQ(keys->NextLong(), -3);
  EXPECT_FALSE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextLong(), 0);
  EXPECT_EQ(values->NextFloat(), 1.5f);
  EXPECT_EQ(values->NextFloat(), -2.0f);
  EXPECT_EQ(values->NextFloat(), 0.0f);  // NONE

  auto entries = m.Entries();
  auto e = *AnyAs<EntryPtr>(entries->NextElement());
  // 1.5f has the bits 0x3FC00000, so the result for key 7 is 0x3FC00007.
  EXPECT_EQ(e->HashCode(), uint64_t{0x3FC00000} ^ 7);  // value bits zero-extended, XOR key
}

}  // namespace
}  // namespace tarvek::hmap
