#include "common/util/mathutil/mathutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvek::mathutil {
namespace {

TEST(MathUtilTest, StandardDeviation) {
  EXPECT_DOUBLE_EQ(GetStandardDeviation(4, 20, 120), std::sqrt(5.0));
  EXPECT_EQ(GetStandardDeviation(0, 20, 120), 0);
  EXPECT_EQ(GetStandardDeviation(4, 20, 0), 0);
  // A mean square below the squared average (inconsistent sums) still gives a real number.
  EXPECT_DOUBLE_EQ(GetStandardDeviation(1, 3, 5), 2.0);
  EXPECT_EQ(GetStandardDeviation(3, 6, 12), 0);
}

TEST(MathUtilTest, Percentiles) {
  EXPECT_EQ(GetPct90(100, 10.0), 112);
  EXPECT_EQ(GetPct95(100, 10.0), 116);
  EXPECT_EQ(GetPct90(-100, 10.0), -87);  // truncated toward zero
  EXPECT_EQ(GetPct90(0, std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(GetPct95(std::numeric_limits<int32_t>::max(), 1e12),
            std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace tarvek::mathutil
