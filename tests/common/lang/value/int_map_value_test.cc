/*
 * Covers a map from 32-bit integer keys to typed values that remembers insertion order. Its body
 * is a decimal count followed by key, value code and value for each entry. Reading merges the
 * entries into what the map already holds, and comparison goes by key rather than by position.
 */
#include "common/lang/value/int_map_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "common/base/fault.h"
#include "common/lang/value/number_values.h"
#include "common/lang/value/text_values.h"

namespace tarvek::value {
namespace {

using ::testing::ElementsAre;

std::vector<int32_t> KeysOf(const IntMapValue& map) {
  std::vector<int32_t> out;
  for (auto keys = map.Keys(); keys->HasMoreElements();) out.push_back(keys->NextInt());
  return out;
}

TEST(IntMapValue, BodyAndWriteValue) {
  IntMapValue map;
  map.Put(7, NewDecimalValue(1));
  io::DataOutputX body;
  map.Write(body);
  // Count 1 as a decimal, key 7 as four big-endian bytes, then code 0x14 and the decimal 1.
  EXPECT_EQ(body.ToByteArray(), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x07, 0x14, 0x01, 0x01}));

  io::DataOutputX with_code;
  EXPECT_EQ(&map.WriteValue(with_code), &with_code);
  io::DataOutputX generic;
  WriteValue(generic, map);
  EXPECT_EQ(with_code.ToByteArray(), generic.ToByteArray());
  // The type code 0x51 comes first; Write alone leaves it out.
  EXPECT_EQ(with_code.ToByteArray()[0], 0x51);
}

TEST(IntMapValue, RoundTripKeepsOrderAndAddsOnRead) {
  IntMapValue map;
  map.PutString(-1, "neg");
  map.PutLong(300, 5);
  map.NewList(2)->AddString("x");
  io::DataOutputX out;
  map.Write(out);

  IntMapValue back;
  back.PutLong(300, 0);  // an existing key keeps its place and takes the read value
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  EXPECT_THAT(KeysOf(back), ElementsAre(300, -1, 2));
  // The orders differ, -1, 300, 2 against 300, -1, 2, yet the maps are equal.
  EXPECT_TRUE(back.Equals(&map));
  EXPECT_EQ(back.GetString(-1), "neg");
  // A getter for another kind returns its empty default instead of converting the decimal 5.
  EXPECT_EQ(back.GetString(300), "");
  EXPECT_FALSE(back.GetBool(2));
  EXPECT_EQ(back.Size(), 3);

  auto keys = back.Keys();
  while (keys->HasMoreElements()) keys->NextInt();
  EXPECT_THROW(keys->NextInt(), Fault);
}

TEST(IntMapValue, CompareEqualsAndText) {
  IntMapValue a;
  a.PutLong(1, 1);
  IntMapValue b;
  b.PutLong(2, 1);
  // Sizes match, but key 1 is missing from the other map, which counts as 1.
  EXPECT_EQ(a.CompareTo(&b), 1);
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_EQ(a.CompareTo(nullptr), 0);
  EXPECT_EQ(a.CompareTo(NewTextValue("x").get()), 31);  // 81 - 50
  b.PutLong(3, 1);
  // Sizes 1 and 2 now differ, and their difference decides before any key is looked at.
  EXPECT_EQ(a.CompareTo(&b), -1);

  IntMapValue text;
  EXPECT_EQ(text.ToString(), "{}");
  text.PutLong(7, 1);
  text.Put(-2, NewBoolValue(true));
  EXPECT_EQ(text.ToString(), "{7=&{%!s(int64=1)},-2=&{%!s(bool=true)}}");
  EXPECT_THROW(text.Put(1, nullptr), Fault);
  text.Clear();
  EXPECT_EQ(text.Size(), 0);
}

}  // namespace
}  // namespace tarvek::value
