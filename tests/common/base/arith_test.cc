/*
 * Pins down integer arithmetic that wraps on overflow and float conversions that truncate toward
 * zero, clamp to the target range and turn NaN into 0. Plain C++ leaves signed overflow and
 * out-of-range conversions undefined.
 */
#include "common/base/arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvek {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ArithTest, WrapsLikeTwosComplement) {
  EXPECT_EQ(WrapAdd(INT64_MAX, int64_t{1}), INT64_MIN);
  EXPECT_EQ(WrapSub(INT32_MIN, int32_t{1}), INT32_MAX);
  // 2 * (2^31 - 1) = 2^32 - 2, which is -2 modulo 2^32.
  EXPECT_EQ(WrapMul(INT32_MAX, int32_t{2}), -2);
  EXPECT_EQ(WrapMul(int64_t{-3}, int64_t{7}), -21);
  // 2^63 does not fit in `int64_t`, so the negation wraps back to the same value.
  EXPECT_EQ(WrapNeg(INT64_MIN), INT64_MIN);
  EXPECT_EQ(WrapNeg(int32_t{5}), -5);
}

TEST(ArithTest, FloatToInt64TruncatesAndSaturates) {
  struct Case {
    double in;
    int64_t want;
  };
  const Case cases[] = {
      {std::nan(""), 0},
      {0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {9.223372036854775807e18, INT64_MAX},          // the literal is 2^63 as a double
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {-9223372036854775808.0, INT64_MIN},
      {-1e19, INT64_MIN},
      {kInf, INT64_MAX},
      {-kInf, INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToInt64(c.in), c.want) << c.in;
}

TEST(ArithTest, FloatToInt32TruncatesAndSaturates) {
  struct Case {
    double in;
    int32_t want;
  };
  // Truncation comes before the range matters: 2147483647.9 becomes `INT32_MAX` by dropping its
  // fraction, while 2147483648.0 is out of range and is clamped to it.
  const Case cases[] = {
      {std::nan(""), 0},          {2147483647.9, INT32_MAX},  {2147483648.0, INT32_MAX},
      {-2147483648.9, INT32_MIN}, {-2147483649.0, INT32_MIN}, {-7.5, -7},
      {1e10, INT32_MAX},          {-kInf, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToInt32(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvek
