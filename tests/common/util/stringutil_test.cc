#include "common/util/stringutil/stringutil.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tarvek::stringutil {
namespace {

using Texts = std::vector<std::string>;

TEST(StringUtilTest, Tokenizer) {
  const struct {
    const char* text;
    const char* delimiters;
    Texts want;
  } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"a b;c", " ;", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,b", "", {"a,b"}},
      {",,,", ",", {}},
      {"x\xC3\xA9y\xC3\xA9z", "\xC3\xA9", {"x", "y", "z"}},  // multi-byte delimiter
      {"\xC3\xA9\xC3\xA8", "\xA9", {"\xC3\xA9\xC3\xA8"}},    // a lone byte is no character of it
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenizer(c.text, c.delimiters), c.want) << c.text;
}

TEST(StringUtilTest, TruncateRuneKeepsWholeCharacters) {
  const std::string text = "\xC3\xA9x";  // two-byte character, then a one-byte one
  EXPECT_EQ(TruncateRune(text, 2), "\xC3\xA9");
  EXPECT_EQ(TruncateRune(text, 1), "\xC3\xA9");
  EXPECT_EQ(TruncateRune(text, 0), "");
  EXPECT_EQ(TruncateRune(text, 3), text);
  EXPECT_EQ(TruncateRune("", 5), "");
  // An invalid byte comes out as U+FFFD.
  EXPECT_EQ(TruncateRune("a\xFF"
                         "b",
                         2),
            "a\xEF\xBF\xBD");
}

TEST(StringUtilTest, Truncate) {
  EXPECT_EQ(Truncate("abcd", 3), "abc");
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("", 0), "");
  EXPECT_EQ(Truncate("\xC3\xA9", 1), "\xC3");  // may split a character
  EXPECT_EQ(Truncate("abc", -1), "");
}

TEST(StringUtilTest, Substring) {
  const struct {
    const char* text;
    const char* start;
    const char* end;
    const char* want;
  } cases[] = {
      {"PHP Version => 8.1 \nNext", "Version =>", "\n", "8.1"},
      {"php version => 8.1 \nNext", "VERSION =>", "\n", "8.1"},
      {"PHP VERSION => 8.1 \nNext", "version =>", "\n", "8.1"},
      {"key: value", "missing", "", ""},
      {"key: value  ", "KEY:", ";", "value"},  // end marker absent: to the end
      {"key: value;rest", "key:", "", "value;rest"},
      {"A: x END y", "a:", "end", "x"},
      // Lower-casing U+023A grows it from two bytes to three, so the position found in the
      // lower-cased text lies past the end of the original (it would be "v" otherwise).
      {"\xC8\xBA\xC8\xBA\xC8\xBA\xC8\xBA"
       "k:v",
       "k:", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Substring(c.text, c.start, c.end), c.want) << c.text;
}

TEST(StringUtilTest, ToPair) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(ToPair(" Key = Value ", "="), Pair("Key", "Value"));
  EXPECT_EQ(ToPair("Key = Value", ":"), Pair("", ""));
  EXPECT_EQ(ToPair("Name AS alias", " as "), Pair("Name", "alias"));
  EXPECT_EQ(ToPair("a=b=c", "="), Pair("a", "b=c"));
  // The separator's position in the lower-cased text lies past the end of the original.
  EXPECT_EQ(ToPair("\xC8\xBA\xC8\xBA\xC8\xBA\xC8\xBA"
                   "a=",
                   "="),
            Pair("", ""));
}

TEST(StringUtilTest, EscapeSpace) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"a\\089b", "a\\089b"},  // 8 and 9 are no octal digits
      {"\\040x\\040", " x "},  // every occurrence
      {"\\011\\134", "\t\\"},
      {"\\351", "\xC3\xA9"},    // above 127: UTF-8
      {"\\04", "\\04"},         // too short
      {"\\\\040", "\\ "},       // the escape starts at the second backslash
      {"\\134060\\060", "00"},  // a replacement can form a later escape
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeSpace(c.text), c.want) << c.text;
}

TEST(StringUtilTest, ArraysAndLists) {
  const std::vector<int16_t> values = {1, -2, 32767};
  EXPECT_EQ(ArrayInt16ToString(values, ","), "1,-2,32767");
  EXPECT_EQ(ArrayInt16ToString({}, ","), "");

  EXPECT_TRUE(InArray(" get ", {"POST", "GET"}));
  EXPECT_TRUE(InArray("post", {" Post\t"}));
  EXPECT_FALSE(InArray("get", {}));
  EXPECT_FALSE(InArray("get", {"GETS"}));
  // Upper-casing, not byte folding: a non-ASCII letter may match an ASCII one, and the ASCII
  // symbols next to the letters do not fold.
  EXPECT_TRUE(InArray("l\u0131st", {"LIST"}));  // dotless i upper-cases to I
  EXPECT_TRUE(InArray("SIGN", {"\u017Fign"}));  // long s upper-cases to S
  EXPECT_TRUE(InArray("\u00e9t\u00e9", {"\u00c9T\u00c9"}));
  EXPECT_FALSE(InArray("a@", {"A`"}));
  EXPECT_FALSE(InArray("[", {"{"}));

  EXPECT_EQ(CutLastString("/kubepods/pod1/abc123", '/'), "abc123");
  EXPECT_EQ(CutLastString("docker-abc.scope", '-'), "abc.scope");
  EXPECT_EQ(CutLastString("plain", ':'), "plain");
  EXPECT_EQ(CutLastString("end/", '/'), "");

  EXPECT_EQ(Split("a,,b,", ","), (Texts{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), (Texts{""}));
  EXPECT_EQ(Split("a::b", "::"), (Texts{"a", "b"}));
  EXPECT_EQ(Split("a,b", ""), (Texts{"a,b"}));
}

TEST(StringUtilTest, HashCode) {
  EXPECT_EQ(HashCode(""), 0);
  EXPECT_EQ(HashCode("a"), 97);
  EXPECT_EQ(HashCode("ab"), 3105);
  EXPECT_EQ(HashCode("\xFF"), 255);  // bytes are unsigned
  // Wraps in 64 bits instead of overflowing.
  EXPECT_EQ(HashCode("zzzzzzzzzzzzzzzz"), -6304864471795779072);
}

TEST(StringUtilTest, NumberTexts) {
  const struct {
    const char* text;
    int32_t want32;
    int64_t want64;
  } cases[] = {
      {"12", 12, 12},
      {"+5", 5, 5},
      {"-7", -7, -7},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 0, 2147483648},
      {"-2147483648", -2147483648, -2147483648},
      {"9223372036854775808", 0, 0},
      {" 1", 0, 0},
      {"1 ", 0, 0},
      {"", 0, 0},
      {"1.5", 0, 0},
      {"0x10", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt32(c.text), c.want32) << c.text;
    EXPECT_EQ(ParseInt64(c.text), c.want64) << c.text;
  }
  EXPECT_EQ(ParseStringZeroToEmpty(0), "");
  EXPECT_EQ(ParseStringZeroToEmpty(-7), "-7");
  EXPECT_EQ(ParseStringZeroToEmpty(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(StringUtilTest, TrimEmptyUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimEmpty(" \t a b \n"), "a b");
  EXPECT_EQ(TrimEmpty("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(TrimEmpty(""), "");
  EXPECT_EQ(TrimEmpty("   "), "");
}

}  // namespace
}  // namespace tarvek::stringutil
