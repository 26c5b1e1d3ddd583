#include "common/util/hexa32/hexa32.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvek::hexa32 {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Hexa32Test, RoundTripTable) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {1024, "x100"},
      {-1, "z1"},
      {-10, "za"},
      {-32, "z10"},
      {kMax, "x7vvvvvvvvvvvv"},
      {kMin, "z8000000000000"},
      {kMin + 1, "z7vvvvvvvvvvvv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString32(c.value), c.text) << c.value;
    EXPECT_EQ(ToLong32(c.text), c.value) << c.text;
  }
}

TEST(Hexa32Test, ReadsLooseAndInvalidTexts) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"", 0},
      {"xA", 10},
      {"xw", 32},  // letters past v still count: w is 32
      {"xz", 35},
      {"x", 0},  // empty rest
      {"z", 0},
      {"Z1", 0},  // upper-case Z is no prefix, and not decimal either
      {"-5", -5},
      {"+5", 5},
      {"12", 12},
      {"x1-", 32},            // a character that is no digit counts 0
      {"x8000000000000", 0},  // one above the largest value
      {"z8000000000001", 0},
      {"9223372036854775808", 0},  // decimal out of range
      {" 5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLong32(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tarvek::hexa32
