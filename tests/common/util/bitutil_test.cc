/*
 * Packs two 32-bit halves into one 64-bit key and reads the high half back.
 */
#include "common/util/bitutil/bitutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvek::bitutil {
namespace {

TEST(BitUtilTest, CompositeAndHigh) {
  const struct {
    int32_t high;
    int32_t low;
    // For the first row, 3 * 2^32 + (2^32 - 5) = 17179869179.
    int64_t key;
  } cases[] = {
      {3, -5, 17179869179},  // 0x3FFFFFFFB: low is taken unsigned
      {0, 0, 0},
      {-1, -1, -1},
      {-2, 7, static_cast<int64_t>(0xFFFFFFFE00000007ull)},
      {std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Composite64(c.high, c.low), c.key) << c.high << "," << c.low;
    // The low half must not leak in.
    EXPECT_EQ(GetHigh64(c.key), c.high) << c.key;
  }
}

}  // namespace
}  // namespace tarvek::bitutil
