#include "common/util/hmap/recent_codes.h"

#include <gtest/gtest.h>

namespace tarvek::hmap {
namespace {

// A code shares its slot with every code kSlots apart: the later one takes the slot, so the
// earlier one reads "not met" (a false no), and a code never met never reads "met".
TEST(RecentCodesTest, ASlotKeepsTheLastCodeAndNeverAnswersAFalseYes) {
  RecentCodesOf<8> codes;
  EXPECT_FALSE(codes.SeenBefore(5));
  EXPECT_TRUE(codes.SeenBefore(5));
  EXPECT_FALSE(codes.Holds(13)) << "same slot, never met";
  EXPECT_FALSE(codes.SeenBefore(13));
  EXPECT_FALSE(codes.Holds(5)) << "13 took the slot";
  EXPECT_FALSE(codes.Holds(0)) << "an empty slot holds no code, not even 0";
  codes.Record(0);
  EXPECT_TRUE(codes.Holds(0));
  EXPECT_TRUE(codes.Holds(13));
  codes.Record(-3);  // negative codes map like their unsigned form
  EXPECT_TRUE(codes.Holds(-3));
  codes.Clear();
  EXPECT_FALSE(codes.Holds(0));
  EXPECT_FALSE(codes.Holds(13));
  EXPECT_FALSE(codes.Holds(-3));
}

}  // namespace
}  // namespace tarvek::hmap
