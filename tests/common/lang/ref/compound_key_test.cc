/*
 * Pins the exact hash values, equality, order, text and byte form of the small compound keys. A
 * PKIND and a POID with equal small fields share a hash, so the map test depends on Equals to keep
 * their entries apart. The byte tests go through ToBytes and ToObject, including input that is too
 * long or too short. Boxed scalars get only the hash and equality checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "common/base/fault.h"
#include "common/lang/ref/boxed.h"
#include "common/lang/ref/i2.h"
#include "common/lang/ref/i3.h"
#include "common/lang/ref/pkind.h"
#include "common/lang/ref/poid.h"
#include "common/util/hmap/linked_map.h"

namespace tarvek::ref {
namespace {

TEST(CompoundKeyTest, HashVectors) {
  struct Case {
    const char* what;
    uint64_t got;
    uint64_t want;
  };
  // With small fields the two-field keys give first + 31 x second + 961, so (1,2) is 1 + 62 + 961
  // = 1024. I3 puts the greatest weight on its first field instead: 961 x 1 + 31 x 2 + 3 + 29791 =
  // 30817.
  const Case cases[] = {
      {"PKIND(1,2)", PKIND(1, 2).Hash(), 1024},
      {"POID(1,2)", POID(1, 2).Hash(), 1024},
      {"I2(1,2)", I2(1, 2).Hash(), 1024},
      {"I3(1,2,3)", I3(1, 2, 3).Hash(), 30817},
      // The 32-bit result -30039, sign-extended.
      {"I2(0,-1000)", I2(0, -1000).Hash(), 0xFFFFFFFFFFFF8AA9ull},
      // Only the low halves of the project code cancel.
      {"PKIND(2^32+1,0)", PKIND((int64_t{1} << 32) + 1, 0).Hash(), (uint64_t{1} << 32) + 961},
      // 32-bit wrap: 2147483647 x 32 is -32 in 32 bits.
      {"I2(max,max)", I2(INT32_MAX, INT32_MAX).Hash(), 929},
      // A negative second field is sign-extended before the 64-bit sum.
      {"POID(0,-1)", POID(0, -1).Hash(), static_cast<uint64_t>(-31 + 961)},
      {"I3 wraps", I3(INT32_MAX, INT32_MAX, INT32_MAX).Hash(),
       static_cast<uint64_t>(static_cast<int64_t>(
           static_cast<int32_t>((uint32_t{INT32_MAX} * 31u + uint32_t{INT32_MAX}) * 31u +
                                uint32_t{INT32_MAX} + 29791u)))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CompoundKeyTest, EqualityIsByTypeAndFields) {
  const PKIND k(1, 2);
  EXPECT_TRUE(k.Equals(k));
  EXPECT_TRUE(k.Equals(PKIND(1, 2)));
  EXPECT_FALSE(k.Equals(PKIND(1, 3)));
  EXPECT_FALSE(k.Equals(PKIND(2, 2)));
  EXPECT_FALSE(k.Equals(POID(1, 2)));  // same numbers, same hash, other type
  // The cast gives the null a key pointer type, so the pointer form of Equals is chosen and not
  // the one taking a key.
  EXPECT_FALSE(k.Equals(static_cast<const hmap::LinkedKey*>(nullptr)));

  EXPECT_TRUE(POID(7, -1).Equals(POID(7, -1)));
  EXPECT_FALSE(POID(7, -1).Equals(I2(7, -1)));
  EXPECT_TRUE(I2(1, 2).Equals(I2(1, 2)));
  EXPECT_FALSE(I2(1, 2).Equals(I2(2, 1)));
  EXPECT_TRUE(I3(1, 2, 3).Equals(I3(1, 2, 3)));
  EXPECT_FALSE(I3(1, 2, 3).Equals(I3(1, 2, 4)));
  EXPECT_FALSE(I3(1, 2, 3).Equals(static_cast<const hmap::LinkedKey*>(nullptr)));
}

TEST(CompoundKeyTest, KeysFindTheirEntriesInALinkedMap) {
  // Each Put and Get below builds a new key, so a hit needs hash and Equals to agree on the
  // contents, not on the object's address.
  hmap::LinkedMap<int> map;
  map.Put(NewPKIND(10, 1), 1);
  map.Put(NewPOID(10, 1), 2);   // same hash, different type: a second entry
  map.Put(NewPKIND(10, 1), 3);  // equal key: replaces
  EXPECT_EQ(map.Size(), 2);
  EXPECT_EQ(map.Get(NewPKIND(10, 1)), 3);
  EXPECT_EQ(map.Get(NewPOID(10, 1)), 2);
  EXPECT_FALSE(map.ContainsKey(NewPOID(10, 2)));
}

TEST(CompoundKeyTest, CompareToOrdersFieldByFieldAsSigned) {
  EXPECT_EQ(PKIND(1, 5).CompareTo(PKIND(2, 0)), -1);
  EXPECT_EQ(PKIND(2, 0).CompareTo(PKIND(1, 5)), 1);
  EXPECT_EQ(PKIND(1, -1).CompareTo(PKIND(1, 0)), -1);
  // An unsigned comparison would place -1 after 0 and give 1 here.
  EXPECT_EQ(POID(-1, 9).CompareTo(POID(0, 0)), -1);
  EXPECT_EQ(POID(3, 3).CompareTo(POID(3, 3)), 0);
  EXPECT_EQ(I2(1, 2).CompareTo(I2(1, -2)), 1);
  EXPECT_EQ(I3(1, 2, 3).CompareTo(I3(1, 2, 4)), -1);
  EXPECT_EQ(I3(0, 9, 9).CompareTo(I3(1, 0, 0)), -1);
  EXPECT_EQ(I3(1, 2, 3).CompareTo(I3(1, 2, 3)), 0);
}

TEST(CompoundKeyTest, AccessorsAndText) {
  EXPECT_EQ(PKIND(5, 6).GetPCode(), 5);
  EXPECT_EQ(PKIND(5, 6).GetOid(), 6);  // the kind, under the object-id name
  EXPECT_EQ(POID(5, 7).GetOid(), 7);
  EXPECT_EQ(PKIND(1, 2).ToString(), "[ 1 , 2 ]\n");
  EXPECT_EQ(POID(-3, 4).ToString(), "[ -3 , 4 ]\n");
}

TEST(CompoundKeyTest, ByteForms) {
  // Each field takes four bytes, high byte first, so I2 needs 8 bytes and I3 needs 12. The short
  // inputs below are one byte less than that.
  EXPECT_EQ(I2(1, -2).ToBytes(), (Bytes{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe}));

  I3 back;
  EXPECT_TRUE(back.ToObject(I3(1, 2, 3).ToBytes()).Equals(I3(1, 2, 3)));

  // Bytes beyond the form are ignored; fewer bytes fail and leave the key as it was.
  Bytes longer = I2(7, 8).ToBytes();
  longer.push_back(0x55);
  I2 k(1, 1);
  EXPECT_TRUE(k.ToObject(longer).Equals(I2(7, 8)));
  EXPECT_THROW(k.ToObject(Bytes(7, 0)), Fault);
  EXPECT_TRUE(k.Equals(I2(7, 8)));
  I3 k3(4, 5, 6);
  EXPECT_THROW(k3.ToObject(Bytes(11, 0)), Fault);
  EXPECT_TRUE(k3.Equals(I3(4, 5, 6)));
}

TEST(CompoundKeyTest, BoxedScalars) {
  EXPECT_EQ(NewBYTE(200)->HashCode(), 200);
  const auto big = NewINT((int64_t{1} << 32) + 5);
  const auto five = NewINT(5);
  // The hash keeps the low 32 bits, so 2^32 + 5 gives 5; folding the two halves with xor would
  // give 4. Equality still compares the whole value.
  EXPECT_EQ(big->HashCode(), 5);
  EXPECT_FALSE(big->Equals(five.get()));
  EXPECT_TRUE(five->Equals(NewINT(5).get()));
  EXPECT_FALSE(five->Equals(nullptr));
  EXPECT_EQ(NewINT(-1)->HashCode(), -1);
  EXPECT_FALSE(NewBYTE(1)->Equals(nullptr));
  EXPECT_TRUE(NewBYTE(1)->Equals(NewBYTE(1).get()));
}

}  // namespace
}  // namespace tarvek::ref
