#include "contract/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvek::contract {
namespace {

// SpaceAt finds exactly the white-space runes, by their whole encoding: never a rune next to one
// in the list, an overlong or cut-short encoding of a blank, or bytes past the end.
TEST(Utf8Test, SpaceAtTakesWholeWhiteSpaceRunesOnly) {
  for (char32_t r = 0; r <= 0x3001; ++r) {
    std::string s;
    AppendRune(s, r);
    s += "x";
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_EQ(SpaceAt(s, 0), IsSpace(r) ? s.size() - 1 : 0);
  }
  struct Case {
    std::string_view text;
    size_t pos;
    size_t want;
  };
  const Case cases[] = {
      {"\xE3\x80\x80", 0, 3},  // U+3000
      {"a\xC2\xA0", 1, 2},     // U+00A0 at the end
      {"\xE2\x80", 0, 0},      // U+2000 cut short
      {"\xC0\xA0", 0, 0},      // overlong blank
      {"\xE0\x80\xA0", 0, 0},  // overlong blank, 3 bytes
      {"\xE2\x80\x8B", 0, 0},  // U+200B, zero width: not a space
      {"\x80\x80", 1, 0},      // a continuation byte
      {" ", 1, 0},             // at the end
      {" ", 5, 0},             // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(SpaceAt(c.text, c.pos), c.want);
  }
}

// SpaceBefore finds the white-space rune that ends at `end`, but not one that begins before
// `begin` or one whose last bytes only look like a rune.
TEST(Utf8Test, SpaceBeforeFindsTheRuneEndingThere) {
  const std::string_view s = "a\xE2\x80\xAF\t";
  EXPECT_EQ(SpaceBefore(s, 0, s.size()), 1u);
  EXPECT_EQ(SpaceBefore(s, 0, 4), 3u);
  EXPECT_EQ(SpaceBefore(s, 2, 4), 0u) << "the rune begins before `begin`";
  EXPECT_EQ(SpaceBefore(s, 0, 3), 0u) << "part of a rune";
  EXPECT_EQ(SpaceBefore(s, 0, 1), 0u);
  EXPECT_EQ(SpaceBefore(s, 0, 0), 0u);
}

}  // namespace
}  // namespace tarvek::contract
