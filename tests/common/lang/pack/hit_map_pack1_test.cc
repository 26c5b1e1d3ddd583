/*
 * Checks the hit map pack's time buckets, its counting and its wire form. HitMapIndex sends an
 * elapsed time to one of 120 columns and HitMapTime gives a column's lower bound, so the two must
 * agree at each bound. Add counts hits and errors in such columns, and the counts travel as 16-bit
 * numbers behind a version byte.
 */
#include "common/lang/pack/hit_map_pack1.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "common/lang/pack/pack_factory.h"
#include "tests/common/lang/pack/pack_test_util.h"

namespace tarvek::pack {
namespace {

using testing::BodyOf;
using testing::RoundTrip;

// Columns widen with time: 125 wide up to 5000, then 250, 500, 1000 and 2000. So 9999 gives 40 +
// 4999 / 250 = 59, times from 80000 on stay in the last column and negative ones in column 0.
TEST(HitMapPack1Test, ColumnOfElapsedTime) {
  const struct {
    int64_t elapsed;
    int column;
  } cases[] = {{0, 0},       {124, 0},       {125, 1},    {4999, 39},    {5000, 40},   {9999, 59},
               {10000, 60},  {19999, 79},    {20000, 80}, {39999, 99},   {40000, 100}, {79999, 119},
               {80000, 119}, {3600000, 119}, {-1, 0},     {INT64_MIN, 0}};
  for (const auto& c : cases) EXPECT_EQ(HitMapIndex(c.elapsed), c.column) << c.elapsed;
}

TEST(HitMapPack1Test, LowerBoundOfColumn) {
  const struct {
    int column;
    int64_t time;
  } cases[] = {{0, 0},      {39, 4875},   {40, 5000},   {60, 10000},
               {80, 20000}, {100, 40000}, {119, 78000}, {120, 80000}};
  for (const auto& c : cases) EXPECT_EQ(HitMapTime(c.column), c.time) << c.column;
  for (int c = 0; c < kHitMapColumns; ++c) EXPECT_EQ(HitMapIndex(HitMapTime(c)), c) << c;
}

TEST(HitMapPack1Test, AddCountsHitsAndErrors) {
  HitMapPack1 p;
  p.Add(150, true);
  p.Add(150, false);
  p.Add(-20, false);  // a clock that stepped back
  EXPECT_EQ(p.Hit[1], 2);
  EXPECT_EQ(p.Error[1], 1);
  EXPECT_EQ(p.Hit[0], 1);
  int total = 0;
  for (int i = 0; i < kHitMapColumns; ++i) total += p.Hit[i] + p.Error[i];
  EXPECT_EQ(total, 4);
}

TEST(HitMapPack1Test, WireFormAndSixteenBitCounts) {
  // One version byte, then 120 columns with two 2-byte counts each: 1 + 480.
  Bytes empty(481, 0);
  empty[0] = 1;
  EXPECT_EQ(BodyOf(HitMapPack1{}), empty);

  HitMapPack1 p;
  p.Hit[0] = 65535;
  p.Hit[5] = 65537;  // travels as 1
  p.Error[119] = 40000;
  auto back = RoundTrip<HitMapPack1>(p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Hit[0], 65535);
  EXPECT_EQ(back->Hit[5], 1);
  EXPECT_EQ(back->Error[119], 40000);

  // Another version carries no counts.
  Bytes b = ToBytesPack(HitMapPack1{});
  // Byte 15 is the version, right after the 2-byte code and the 13-byte header.
  b[15] = 2;
  b.resize(16);
  auto other = PackAs<HitMapPack1>(ToPack(b));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Hit[0], 0);

  Bytes cut = ToBytesPack(p);
  EXPECT_THROW(ToPack(ByteView(cut.data(), cut.size() - 1)), Fault);
}

}  // namespace
}  // namespace tarvek::pack
