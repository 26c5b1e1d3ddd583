/*
 * Pins how values turn into 32-bit integers, first through std::any and then through the direct
 * overloads. Unusable text and unsupported held types give 0 instead of an error.
 */
#include "common/util/castutil/castutil.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <string_view>

namespace tarvek::castutil {
namespace {

TEST(CastUtilTest, AnyValueTable) {
  // Typed null, so the std::any below holds a null const char* rather than being empty.
  const char* null_text = nullptr;
  const struct {
    std::any value;
    int32_t want;
  } cases[] = {
      {std::any(), 0},
      {std::any(std::string("12")), 12},
      {std::any(std::string("1x")), 0},
      {std::any(std::string("-7")), -7},
      {std::any(std::string("4294967297")), 1},  // a parsed text keeps its low 32 bits
      {std::any(std::string("99999999999999999999")), 0},
      {std::any(std::string_view("34")), 34},
      {std::any("56"), 56},
      {std::any(null_text), 0},
      {std::any(int64_t{4294967297}), 1},
      {std::any(int64_t{-1}), -1},
      {std::any(int64_t{2147483648}), -2147483648},
      {std::any(true), 0},
      {std::any(int32_t{5}), 0},  // only the 64-bit integer counts
      {std::any(2.5), 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CInt(cases[i].value), cases[i].want) << "case " << i;
  }
}

TEST(CastUtilTest, DirectOverloads) {
  EXPECT_EQ(CInt("12"), 12);
  EXPECT_EQ(CInt(std::string("1x")), 0);
  // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
  EXPECT_EQ(CInt(int64_t{4294967297}), 1);
  // A plain int is accepted here, although an int32_t inside std::any gives 0.
  EXPECT_EQ(CInt(7), 7);
}

}  // namespace
}  // namespace tarvek::castutil
