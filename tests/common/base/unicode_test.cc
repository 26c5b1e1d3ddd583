/*
 * Runs UTF-8 byte strings and single code points through the decoder, encoder, classifiers,
 * trimming and case mapping. Malformed input is part of it: the decoder turns a bad byte into
 * kRuneError of size 1, the encoder writes U+FFFD for a value that is no character, and trimming
 * and case mapping leave bad bytes as they are.
 */
#include "common/base/unicode.h"

#include <gtest/gtest.h>

namespace tarvek {
namespace {

TEST(UnicodeTest, DecodeRuneIsStrict) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  // The size tells a real U+FFFD, 3, from a decoding error, 1. A caller can so step over one bad
  // byte and try again at the next, even where, as in \xE2\x82, the bytes began well.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong 4-byte
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xC3", kRuneError, 1},  // truncated
      {"\xE2\x82", kRuneError, 1},
      {"\xC3(", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  // The second argument is a byte position, and size counts from there, not from the start of the
  // text.
  DecodedRune at = DecodeRune("a\xC3\xA9", 1);
  EXPECT_EQ(at.rune, 0xE9u);
  EXPECT_EQ(at.size, 2u);
}

TEST(UnicodeTest, AppendRuneEncodesAndReplacesInvalid) {
  struct Case {
    char32_t in;
    std::string_view want;
  };
  const Case cases[] = {
      {'A', "A"},
      {U'\0', std::string_view("\0", 1)},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // out starts non-empty so that overwriting instead of appending would show.
    std::string out = "x";
    AppendRune(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << static_cast<uint32_t>(c.in);
  }
}

TEST(UnicodeTest, IsSpaceMatchesTheList) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\0', U'\x1C', U'\u180E', U'\u200B', U'\uFEFF', U'\u2060'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(UnicodeTest, IsPrintExcludesInvisibleAndUnassigned) {
  for (char32_t r : {U' ', U'~', U'\u00E9', U'\u0301', U'\u4E16', U'\uFFFD', U'\U0001F600'}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // U+00A0 and U+2028 are spaces to IsSpace but not printable, while the plain blank is both. The
  // last two are built from numbers, since a character literal cannot name a surrogate or a value
  // above U+10FFFF.
  for (char32_t r :
       {U'\t', U'\x7F', U'\u0085', U'\u00A0', U'\u00AD', U'\u0378', U'\u200B', U'\u2028', U'\uE000',
        U'\uFEFF', U'\uFFFF', char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

TEST(UnicodeTest, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // U+00A0 and U+3000
      {"\xC2\x85x ", "x"},             // U+0085 as UTF-8
      {"\x85x", "\x85x"},              // a lone 0x85 byte is not a space
      {"x\xC2", "x\xC2"},              // truncated sequence at the end stays
      {"a\xA0", "a\xA0"},
      {" \xE2\x80\x80 ", ""},              // U+2000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not a space
  };
  // Trimming works on decoded characters, not bytes: \xC2\x85 is one space and goes, while a lone
  // \x85 or \xA0 stays although it equals the second byte of a space.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(UnicodeTest, CaseMappingCoversNonAsciiAndKeepsInvalidBytes) {
  EXPECT_EQ(ToUpper("hello w\xC3\xB6rld 42"), "HELLO W\xC3\x96RLD 42");
  EXPECT_EQ(ToUpper("\xC3\xA9"), "\xC3\x89");                                  // é -> É
  EXPECT_EQ(ToUpper("\xCE\xB1\xCE\xB2\xCE\xB3"), "\xCE\x91\xCE\x92\xCE\x93");  // αβγ
  EXPECT_EQ(ToUpper("\xD0\xBF\xD1\x80\xD0\xB8"), "\xD0\x9F\xD0\xA0\xD0\x98");  // при
  EXPECT_EQ(ToLower("\xC3\x80\xC3\x89\xC3\x8E"), "\xC3\xA0\xC3\xA9\xC3\xAE");  // ÀÉÎ
  EXPECT_EQ(ToLower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x83");  // no final sigma
  // The literal is split after \xFF because a following b would be read as another hex digit.
  EXPECT_EQ(ToUpper("a\xFF"
                    "b\xC3"),
            "A\xFF"
            "B\xC3");
  EXPECT_EQ(ToLower("MiXeD"), "mixed");
  EXPECT_EQ(ToUpperRune(0xFF), 0x178u);  // ÿ -> Ÿ changes block
  EXPECT_EQ(ToLowerRune(0x178), 0xFFu);
  EXPECT_EQ(ToUpperRune('1'), U'1');
  EXPECT_EQ(ToUpperRune(0x4E16), 0x4E16u);
}

}  // namespace
}  // namespace tarvek
