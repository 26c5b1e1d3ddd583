/*
 * Checks how RegisterSet packs five-bit registers, six to a 32-bit word, and how it sizes,
 * updates, merges and loads those words. Most tests write through Set, UpdateIfGreater or Merge
 * and read back through Get. The packing test compares raw words from ReadOnlyBits instead, so a
 * layout that changed consistently for both reads and writes would still fail. Bad positions,
 * values and sizes must raise Fault.
 */
#include "common/util/hll/register_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/base/fault.h"

namespace tarvek::hll {
namespace {

TEST(RegisterSetTest, SizeForCount) {
  struct Case {
    int32_t count;
    int32_t want;
  };
  // The size is count / 6 rounded up, but at least one word: 1024 / 6 leaves 4 over, so 170
  // becomes 171.
  const Case cases[] = {
      {0, 1},    {1, 1},      {5, 1},      {6, 2},
      {12, 3},   {192, 32},  // count / 6 == 32: no spare word
      {197, 33},             // the five registers past 192 still need a word
      {198, 34}, {1024, 171}, {2048, 342}, {int32_t{1} << 30, 178956971},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegisterSet::GetSizeForCount(c.count), c.want) << c.count;
  }
  EXPECT_THROW(RegisterSet::GetSizeForCount(-1), Fault);
  EXPECT_THROW(RegisterSet(-6), Fault);
}

TEST(RegisterSetTest, NewSetIsZero) {
  const RegisterSet set = RegisterSet(1024);
  EXPECT_EQ(set.Count(), 1024);
  EXPECT_EQ(set.Size(), 171);
  for (uint32_t w : set.ReadOnlyBits()) EXPECT_EQ(w, 0u);
}

TEST(RegisterSetTest, PacksSixFiveBitRegistersPerWord) {
  RegisterSet set(1024);
  set.Set(0, 31);
  set.Set(5, 31);
  set.Set(6, 1);
  set.Set(1023, 17);  // word 170, slot 3
  // Register p sits in word p / 6 at bit 5 * (p % 6), so register 5 starts at bit 25.
  EXPECT_EQ(set.ReadOnlyBits()[0], 0x1Fu | (0x1Fu << 25));
  EXPECT_EQ(set.ReadOnlyBits()[1], 1u);
  EXPECT_EQ(set.ReadOnlyBits()[170], 17u << 15);

  for (int p = 0; p < 6; ++p) set.Set(p, 31);
  EXPECT_EQ(set.ReadOnlyBits()[0], 0x3FFFFFFFu);  // bits 30 and 31 stay clear

  // Set replaces the register's value and leaves its neighbours alone.
  set.Set(2, 4);
  EXPECT_EQ(set.Get(1), 31u);
  EXPECT_EQ(set.Get(2), 4u);
  EXPECT_EQ(set.Get(3), 31u);
}

TEST(RegisterSetTest, UpdateIfGreaterOnlyGrows) {
  RegisterSet set(12);
  EXPECT_TRUE(set.UpdateIfGreater(7, 5));
  EXPECT_FALSE(set.UpdateIfGreater(7, 5));
  EXPECT_FALSE(set.UpdateIfGreater(7, 3));
  EXPECT_EQ(set.Get(7), 5u);
  EXPECT_TRUE(set.UpdateIfGreater(7, 31));
  EXPECT_EQ(set.Get(7), 31u);
  // Registers 6 and 8 share word 1 with 7, so a write that spilled over would show here.
  EXPECT_EQ(set.Get(6), 0u);
  EXPECT_EQ(set.Get(8), 0u);
}

TEST(RegisterSetTest, MergeTakesTheLargerOfEachRegister) {
  RegisterSet a(12);
  RegisterSet b(12);
  // Registers sharing a word, with the larger value on alternating sides.
  a.Set(0, 5);
  a.Set(1, 1);
  a.Set(5, 30);
  b.Set(0, 3);
  b.Set(1, 7);
  b.Set(5, 31);
  b.Set(11, 2);
  // The comparison must be made per register: taking the larger whole word would pick b's word 0
  // and turn register 0 from 5 into 3.
  a.Merge(b);
  EXPECT_EQ(a.Get(0), 5u);
  EXPECT_EQ(a.Get(1), 7u);
  EXPECT_EQ(a.Get(5), 31u);
  EXPECT_EQ(a.Get(11), 2u);
  EXPECT_EQ(b.Get(0), 3u);  // the other set is untouched
}

TEST(RegisterSetTest, MisuseFaults) {
  RegisterSet set(12);
  // Twelve registers get three words, so position 12 would fall inside the storage; the check has
  // to use the count.
  EXPECT_THROW(set.Get(12), Fault);
  EXPECT_THROW(set.Get(-1), Fault);
  EXPECT_THROW(set.Set(12, 1), Fault);
  EXPECT_THROW(set.Set(0, 32), Fault);
  EXPECT_THROW(set.UpdateIfGreater(0, 32), Fault);

  set.Set(0, 9);
  const RegisterSet shorter(6);
  EXPECT_THROW(set.Merge(shorter), Fault);
  EXPECT_EQ(set.Get(0), 9u);
}

TEST(RegisterSetTest, InitFromWords) {
  const std::vector<uint32_t> words = {0x1Fu | (3u << 5), 2u << 25, 0u};
  const RegisterSet set = RegisterSet(12, words);
  EXPECT_EQ(set.Get(0), 31u);
  EXPECT_EQ(set.Get(1), 3u);
  EXPECT_EQ(set.Get(11), 2u);

  // An empty span means a zeroed set, not a word count mismatch.
  const RegisterSet zeroed = RegisterSet(12, std::span<const uint32_t>());
  EXPECT_EQ(zeroed.Size(), 3);
  EXPECT_EQ(zeroed.Get(0), 0u);

  const std::vector<uint32_t> too_few = {0u};
  EXPECT_THROW(RegisterSet(12, too_few), Fault);
  // Six registers need two words, so the length is right and only the set bit 30 is refused.
  const std::vector<uint32_t> top_bits = {0u, 0x40000000u};
  EXPECT_THROW(RegisterSet(6, top_bits), Fault);
}

}  // namespace
}  // namespace tarvek::hll
