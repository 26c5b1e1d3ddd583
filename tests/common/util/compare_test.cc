/*
 * Pins the three-way comparisons and equality checks for scalars, strings and arrays. Scalars give
 * -1, 0 or 1; arrays are decided by the first differing pair, and by the difference in length when
 * there is none. Arrays are passed by pointer, so an absent one can be told from an empty one.
 */
#include "common/util/compare/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvek::compare {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(CompareTest, Scalars) {
  EXPECT_EQ(CompareToInt(2, 1), 1);
  EXPECT_EQ(CompareToInt(1, 2), -1);
  EXPECT_EQ(CompareToInt(3, 3), 0);
  // A difference cut to 32 bits would be 0 here, since the low half of the minimum is all zeros.
  EXPECT_EQ(CompareToLong(std::numeric_limits<int64_t>::min(), 0), -1);
  EXPECT_EQ(CompareToFloat(1.5f, 1.0f), 1);
  EXPECT_EQ(CompareToFloat(0.0f, -0.0f), 0);
  // NaN is unordered, so a scalar comparison gives -1 whichever side it is on, even against
  // itself.
  EXPECT_EQ(CompareToFloat(kNaNf, kNaNf), -1);
  EXPECT_EQ(CompareToDouble(1.0, 2.0), -1);
  EXPECT_EQ(CompareToDouble(kNaN, 1.0), -1);
  EXPECT_EQ(CompareToDouble(1.0, kNaN), -1);
  EXPECT_EQ(CompareToString("abc", "abd"), -1);
  EXPECT_EQ(CompareToString("abc", "ab"), 1);
  EXPECT_EQ(CompareToString("", ""), 0);
  // Byte-wise order: a byte above 0x7F sorts after ASCII.
  EXPECT_EQ(CompareToString("\xC3\xA9", "z"), 1);
}

TEST(CompareTest, StringArraysAbsentEmptyAndLengths) {
  const std::vector<std::string> empty;
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> a = {"a"};
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::vector<std::string> b = {"b"};
  EXPECT_EQ(CompareToStrings(nullptr, nullptr), 0);
  // An absent array sorts before an empty one and is not equal to it.
  EXPECT_EQ(CompareToStrings(nullptr, &empty), -1);
  EXPECT_EQ(CompareToStrings(&empty, nullptr), 1);
  EXPECT_EQ(CompareToStrings(&ab, &a), 1);
  // The shared prefix is equal, so the result is 1 - 3 = -2.
  EXPECT_EQ(CompareToStrings(&a, &abc), -2);
  EXPECT_EQ(CompareToStrings(&b, &abc), 1);  // first difference wins over length
  EXPECT_TRUE(EqualStrings(nullptr, nullptr));
  EXPECT_FALSE(EqualStrings(nullptr, &empty));
  EXPECT_TRUE(EqualStrings(&ab, &ab));
}

TEST(CompareTest, NumericArrays) {
  const Bytes low = {0x01, 0x7F};
  const Bytes high = {0x01, 0x80};
  EXPECT_EQ(CompareToBytes(&low, &high), -1);  // bytes compare unsigned
  EXPECT_FALSE(EqualBytes(&low, &high));

  const std::vector<int32_t> ints_a = {1, -5};
  const std::vector<int32_t> ints_b = {1, 3, 9, 9};
  // -5 against 3 decides, so the length difference of -2 plays no part.
  EXPECT_EQ(CompareToInts(&ints_a, &ints_b), -1);
  const std::vector<int32_t> ints_prefix = {1};
  EXPECT_EQ(CompareToInts(&ints_b, &ints_prefix), 3);

  const std::vector<int64_t> longs = {7, 8};
  EXPECT_TRUE(EqualLongs(&longs, &longs));
  EXPECT_EQ(CompareToLongs(&longs, nullptr), 1);

  // Unordered float elements go on to the next pair.
  const std::vector<float> f1 = {kNaNf, 1.0f};
  const std::vector<float> f2 = {0.0f, 2.0f};
  // NaN against 0 is skipped, then 1 < 2 gives -1.
  EXPECT_EQ(CompareToFloats(&f1, &f2), -1);
  const std::vector<float> f3 = {kNaNf, 3.0f};
  EXPECT_EQ(CompareToFloats(&f3, &f2), 1);
  const std::vector<float> f4 = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(CompareToFloats(&f2, &f4), -1);
  // Equal although it holds NaN, unlike the scalar comparison of two NaNs.
  EXPECT_TRUE(EqualFloats(&f1, &f1));
}

}  // namespace
}  // namespace tarvek::compare
