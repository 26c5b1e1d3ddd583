/*
 * Fixes the exact output of `Sprintf` and `ToText` with tables of calls and expected texts. Each
 * table covers one family of arguments, and the last covers misuse, which shows up as a marker
 * inside the output while formatting goes on. `ExpectAll` compares the rows, so a new case is just
 * one more row in the fitting table.
 */
#include "common/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "common/base/bytes.h"

namespace tarvek {
namespace {

// Stands for any object with a `ToString` method. Its text is formatted like a string, also
// through a `shared_ptr`.
struct Named {
  std::string ToString() const { return "obj"; }
};

// `got` owns its text because `Sprintf` returns a temporary; `want` is only a view, which is fine
// for literals. All rows are formatted before the first one is compared.
struct Case {
  std::string got;
  std::string_view want;
};

// The comparison line is the same for all rows, so the message carries the row, counted from 0. A
// mismatch does not stop the remaining rows.
void ExpectAll(std::initializer_list<Case> cases) {
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "row " << row;
    ++row;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// `%v` writes floats with the fewest digits that identify the value in its own type, so `0.1f` is
// not widened to a long double fraction. The exponent form starts below 1e-4 and from 1e6 on:
// 123456 stays plain, 1234567 does not. A `char` counts as an integer, hence 97 for `'a'`, and
// null pointers print `<nil>`. With `#`, unsigned integers turn to hex while signed ones stay
// decimal.
TEST(FormatTest, PlainForms) {
  ExpectAll({
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 3.0), "3"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 16777216.0f), "1.6777216e+07"},
      {Sprintf("%v", kInf), "+Inf"},
      {Sprintf("%v", -kInf), "-Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%v", int64_t{-42}), "-42"},
      {Sprintf("%v", uint8_t{255}), "255"},
      {Sprintf("%v", 'a'), "97"},
      {Sprintf("%v", "abc"), "abc"},
      {Sprintf("%v", std::string("s")), "s"},
      {Sprintf("%v", Bytes{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", Bytes{}), "[]"},
      {Sprintf("%v", Named{}), "obj"},
      {Sprintf("%v", std::make_shared<Named>()), "obj"},
      {Sprintf("%v", std::shared_ptr<Named>()), "<nil>"},
      {Sprintf("%#v %#v %#v", "a", 255u, 255), "\"a\" 0xff 255"},
      {Sprintf("%#v", Bytes{1, 255}), "[]byte{0x1, 0xff}"},
      {ToText(1e6), "1e+06"},
      {ToText(7), "7"},
  });
}

// Width includes the sign, and zeros go after it: `%05d` of -42 gives `-0042`. The `0x` prefix is
// not counted when zeros fill the width, so `%#08x` gives eight digits plus the prefix. A minus
// flag overrides the zero flag, and precision 0 prints the value 0 as nothing. Hex of a negative
// number is a sign and a magnitude, not two's complement; for `INT64_MIN` that magnitude, 2^63,
// exceeds `int64_t`. `%c` writes UTF-8 and replaces an invalid code point with U+FFFD.
TEST(FormatTest, Integers) {
  ExpectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
      {Sprintf("%+05d", 5), "+0005"},
      {Sprintf("%-05d|", 5), "5    |"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%08.3d", 5), "     005"},  // precision turns the zero flag off
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("[%3.0d]", 0), "[   ]"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%o %#o %#o", 8, 8, 0), "10 010 0"},
      {Sprintf("%b %#b", 5, 5), "101 0b101"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%x", INT64_MIN), "-8000000000000000"},
      {Sprintf("%d", UINT64_MAX), "18446744073709551615"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%c%c", 'a', 0x4E16), "a\xE4\xB8\x96"},
      {Sprintf("%c", -1), "\xEF\xBF\xBD"},
      {Sprintf("%3c|", 'x'), "  x|"},
      {Sprintf("%q %q", 'x', 10), "'x' '\\n'"},
      {Sprintf("%q %+q", 0x263A, 0x263A), "'\xE2\x98\xBA' '\\u263a'"},
      {Sprintf("%q", '\''), "'\\''"},
  });
}

// Rounding works on the exact binary value, and true ties go to the even digit: 2.5 gives 2 and
// 3.5 gives 4, while 0.0005 is stored slightly above the tie and gives 0.001. `%g` takes the
// exponent form once the exponent reaches the precision, so 1234.5 at precision 3 becomes
// `1.23e+03` but 100 stays plain. `#` keeps the point and trailing zeros. Infinities and NaN are
// padded with spaces even under the zero flag.
TEST(FormatTest, Floats) {
  ExpectAll({
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%F", 1.5), "1.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%05.2f", 3.14159), "03.14"},
      {Sprintf("%08.2f", -3.14159), "-0003.14"},
      {Sprintf("%+.1f % .1f", 2.0, 2.0), "+2.0  2.0"},
      {Sprintf("% 06.1f", 2.0), " 002.0"},
      {Sprintf("%-8.1f|", 2.0), "2.0     |"},
      {Sprintf("%.0f %.0f", 2.5, 3.5), "2 4"},
      {Sprintf("%.3f", 0.0005), "0.001"},
      {Sprintf("%f", 1e20), "100000000000000000000.000000"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%e", 123456.0), "1.234560e+05"},
      {Sprintf("%E", 0.000123), "1.230000E-04"},
      {Sprintf("%.2e", 1e100), "1.00e+100"},
      {Sprintf("%e", 0.0), "0.000000e+00"},
      {Sprintf("%g %g %G", 1e6, 100000.0, 1e-7), "1e+06 100000 1E-07"},
      {Sprintf("%.3g %.3g %.3g", 1234.5, 0.0001234, 100.0), "1.23e+03 0.000123 100"},
      {Sprintf("% g", 1.5), " 1.5"},
      {Sprintf("%#g %#.3g", 1.0, 1.0), "1.00000 1.00"},
      {Sprintf("%#.0f %#.0e", 1.0, 1.0), "1. 1.e+00"},
      {Sprintf("%#g", 1e-5), "1.00000e-05"},
      {Sprintf("%8.3v|", 3.14159), "    3.14|"},
      {Sprintf("%+f % f %f", std::nan(""), std::nan(""), std::nan("")), "+NaN  NaN NaN"},
      {Sprintf("%05f|%-6f|", kInf, -kInf), " +Inf|-Inf  |"},
      {Sprintf("%+v", std::nan("")), "NaN"},
      {Sprintf("%.1f", 0.25f), "0.2"},
      {Sprintf("%g", 0.1f), "0.1"},
  });
}

TEST(FormatTest, TextsAndBytes) {
  ExpectAll({
      {Sprintf("%s|%-10s|%10s", "go", "go", "go"), "go|go        |        go"},
      {Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},  // precision counts runes
      {Sprintf("%5s|", "\xC3\xA9"), "    \xC3\xA9|"},  // so does width
      {Sprintf("%05s", "ab"), "   ab"},                // texts never pad with zeros
      {Sprintf("%x %X", "hi", "hi"), "6869 6869"},
      {Sprintf("% x|%#x|%# X", "hi", "hi", "hi"), "68 69|0x6869|0X68 0X69"},
      {Sprintf("%.1x", "hi"), "68"},
      {Sprintf("%6x|%-6x|", "hi", "hi"), "  6869|6869  |"},
      {Sprintf("[%x][%3x]", "", ""), "[][   ]"},
      {Sprintf("%q", "a\"b\n\\"), "\"a\\\"b\\n\\\\\""},
      {Sprintf("%q", "\x01\x7f\xff"), "\"\\x01\\x7f\\xff\""},
      {Sprintf("%q", "\t\a"), "\"\\t\\a\""},
      {Sprintf("%q", "\xE6\x97\xA5"), "\"\xE6\x97\xA5\""},
      {Sprintf("%+q", "\xE6\x97\xA5\xF0\x9F\x98\x80"), "\"\\u65e5\\U0001f600\""},
      {Sprintf("%q", "\xC2\xA0\xE2\x80\x8B\xCD\xB8"), "\"\\u00a0\\u200b\\u0378\""},
      {Sprintf("%#q %#q", "ab", "a`b"), "`ab` \"a`b\""},
      {Sprintf("%8q|", "ab"), "    \"ab\"|"},
      {Sprintf("%s", Bytes{'h', 'i'}), "hi"},
      {Sprintf("%x %X", Bytes{0xde, 0xad}, Bytes{0xde, 0xad}), "dead DEAD"},
      {Sprintf("% x %#x", Bytes{0xde, 0xad}, Bytes{0xde, 0xad}), "de ad 0xdead"},
      {Sprintf("%d %o %c", Bytes{1, 2}, Bytes{8}, Bytes{'a', 'b'}), "[1 2] [10] [a b]"},
      {Sprintf("%3v", Bytes{1, 2}), "[  1   2]"},
      {Sprintf("%q", Bytes{'a', '\n'}), "\"a\\n\""},
      {Sprintf("%f", Bytes{1}), "[%!f(uint8=1)]"},
      {Sprintf("%s %5.1s %q", Named{}, Named{}, Named{}), "obj     o \"obj\""},
      {Sprintf("%t %5t", true, false), "true false"},
  });
}

// Names come from the argument's width and signedness. `Bytes` is `[]uint8` here, although `%#v`
// spells it `[]byte`.
TEST(FormatTest, TypeNames) {
  ExpectAll({
      {Sprintf("%T %T %T", int64_t{1}, int32_t{1}, int8_t{1}), "int64 int32 int8"},
      {Sprintf("%T %T %T", uint8_t{1}, uint16_t{1}, uint64_t{1}), "uint8 uint16 uint64"},
      {Sprintf("%T %T %T %T", 1.0, 1.0f, "s", true), "float64 float32 string bool"},
      {Sprintf("%T %T", Bytes{}, nullptr), "[]uint8 <nil>"},
      {Sprintf("%8T|", true), "    bool|"},
  });
}

// A verb that does not fit its argument yields `%!verb(type=value)`, and a missing argument yields
// `MISSING`. Leftover arguments are gathered in one `EXTRA` marker. A format that ends before its
// verb consumes nothing, so `%-5` with 1 reports both `NOVERB` and `EXTRA`. A bad `*` width does
// use up its argument: `%*d` with `x` and 5 reports `BADWIDTH`, then prints 5 unpadded. A negative
// `*` width means left alignment, so -5 pads 42 on the right, whereas a negative `*` precision is
// an error.
TEST(FormatTest, MisuseIsRenderedInline) {
  ExpectAll({
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", int64_t{5}), "%!s(int64=5)"},
      {Sprintf("%s", int32_t{5}), "%!s(int32=5)"},
      {Sprintf("%s %s", 1.5f, 2.5), "%!s(float32=1.5) %!s(float64=2.5)"},
      {Sprintf("%s", true), "%!s(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%t", 1), "%!t(int32=1)"},
      {Sprintf("%5d", "ab"), "%!d(string=   ab)"},  // flags stay in force for the value
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%d", Named{}), "%!d(object=obj)"},
      {Sprintf("%p", 5), "%!p(int32=5)"},
      {Sprintf("%z", 5), "%!z(int32=5)"},
      {Sprintf("%\xC3\xA9", 1), "%!\xC3\xA9(int32=1)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("%d", 1, int32_t{1}, "x"), "1%!(EXTRA int32=1, string=x)"},
      {Sprintf("x", nullptr, Bytes{1}), "x%!(EXTRA <nil>, []uint8=[1])"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-5", 1), "%!(NOVERB)%!(EXTRA int32=1)"},
      {Sprintf("%5.", 1), "%!.(int32=    1)"},
      {Sprintf("%%|%5%|100%%"), "%|%|100%"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%*d", 10000000, 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {Sprintf("%*d|%*d|", 5, 42, -5, 42), "   42|42   |"},
      {Sprintf("%-*d|", uint8_t{3}, 1), "1  |"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {Sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int32=1)"},
  });
}

}  // namespace
}  // namespace tarvek
