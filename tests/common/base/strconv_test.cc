/*
 * Runs tables of text and numbers through the parsers and formatters. A parser returns a value
 * together with a status, and the number tables compare both, so what comes back on failure is
 * fixed as well: 0 for a syntax error, and the nearest limit, or infinity for a float, when out of
 * range. The formatters return plain text; an impossible integer base fails a CHECK, while an
 * unknown float format comes back as text.
 */
#include "common/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvek {
namespace {

constexpr auto kOk = ParseStatus::kOk;
constexpr auto kSyntax = ParseStatus::kSyntax;
constexpr auto kRange = ParseStatus::kRange;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The limits follow from bits: with 8 the range is -128 to 127, so "128" gives 127 with kRange and
// "-129" gives -128. A prefix such as 0x is refused even in base 16, because x is no digit there.
TEST(StrconvTest, ParseInt) {
  struct Case {
    std::string_view in;
    int base;
    int bits;
    int64_t want;
    ParseStatus status;
  };
  const Case cases[] = {
      {"123", 10, 64, 123, kOk},
      {"+5", 10, 64, 5, kOk},
      {"-0", 10, 64, 0, kOk},
      {"", 10, 64, 0, kSyntax},
      {"+", 10, 64, 0, kSyntax},
      {"-", 10, 64, 0, kSyntax},
      {" 1", 10, 64, 0, kSyntax},
      {"1 ", 10, 64, 0, kSyntax},
      {"1_000", 10, 64, 0, kSyntax},
      {"0x10", 10, 64, 0, kSyntax},
      {"0x10", 16, 64, 0, kSyntax},
      {"+-1", 10, 64, 0, kSyntax},
      {"12a", 10, 64, 0, kSyntax},
      {"9223372036854775807", 10, 64, INT64_MAX, kOk},
      {"9223372036854775808", 10, 64, INT64_MAX, kRange},
      {"-9223372036854775808", 10, 64, INT64_MIN, kOk},
      {"-9223372036854775809", 10, 64, INT64_MIN, kRange},
      {"-99999999999999999999999", 10, 64, INT64_MIN, kRange},
      // Overflow is reported as soon as it happens, before a later bad character.
      {"99999999999999999999x", 10, 64, INT64_MAX, kRange},
      {"127", 10, 8, 127, kOk},
      {"128", 10, 8, 127, kRange},
      {"-128", 10, 8, -128, kOk},
      {"-129", 10, 8, -128, kRange},
      {"2147483648", 10, 32, INT32_MAX, kRange},
      {"ff", 16, 64, 255, kOk},
      {"-FF", 16, 64, -255, kOk},
      {"z", 36, 64, 35, kOk},
      {"101", 2, 64, 5, kOk},
      {"2", 2, 64, 0, kSyntax},
      {"1", 1, 64, 0, kSyntax},
  };
  for (const Case& c : cases) {
    Parsed<int64_t> p = ParseInt(c.in, c.base, c.bits);
    EXPECT_EQ(p.value, c.want) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
  EXPECT_EQ(ParseInt("x").Or(-1), -1);
  EXPECT_EQ(ParseInt("7").Or(-1), 7);
}

// A sign is refused, plus as well as minus. Taken digit by digit, the two long overflow rows fail
// at different steps: 18446744073709551616 still fits after multiplying by ten and goes over when
// its last 6 is added, while 184467440737095516150 already goes over in the multiplication.
TEST(StrconvTest, ParseUint) {
  struct Case {
    std::string_view in;
    int bits;
    uint64_t want;
    ParseStatus status;
  };
  const Case cases[] = {
      {"0", 64, 0, kOk},
      {"18446744073709551615", 64, UINT64_MAX, kOk},
      {"18446744073709551616", 64, UINT64_MAX, kRange},
      {"184467440737095516150", 64, UINT64_MAX, kRange},
      {"255", 8, 255, kOk},
      {"256", 8, 255, kRange},
      {"4294967296", 32, UINT32_MAX, kRange},
      {"-1", 64, 0, kSyntax},
      {"+1", 64, 0, kSyntax},
      {"", 64, 0, kSyntax},
  };
  for (const Case& c : cases) {
    Parsed<uint64_t> p = ParseUint(c.in, 10, c.bits);
    EXPECT_EQ(p.value, c.want) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
  EXPECT_EQ(ParseUint("DeadBeef", 16).value, 0xDEADBEEFu);
}

// With 32 bits the result is rounded to a float and widened, so "0.1" equals 0.1f and not 0.1, and
// the limit is near 3.4028e38: 3.4e38 fits, 3.5e38 becomes infinity with kRange.
TEST(StrconvTest, ParseFloat) {
  struct Case {
    std::string_view in;
    int bits;
    double want;
    ParseStatus status;
  };
  const Case cases[] = {
      {"1.5", 64, 1.5, kOk},
      {"+1.5", 64, 1.5, kOk},
      {"-2.25e2", 64, -225, kOk},
      {".5", 64, 0.5, kOk},
      {"5.", 64, 5, kOk},
      {"1E-2", 64, 0.01, kOk},
      {"1e+2", 64, 100, kOk},
      {"007", 64, 7, kOk},
      {"inf", 64, kInf, kOk},
      {"+Inf", 64, kInf, kOk},
      {"-INFINITY", 64, -kInf, kOk},
      {"1.7976931348623157e308", 64, 1.7976931348623157e308, kOk},
      {"1e309", 64, kInf, kRange},
      {"-1e309", 64, -kInf, kRange},
      {"1e400000000000000000000", 64, kInf, kRange},
      {"1e-400", 64, 0, kOk},  // underflow is a value, not an error
      {"0e999999", 64, 0, kOk},
      {"4.9e-324", 64, 4.9e-324, kOk},
      {"0.1", 32, static_cast<double>(0.1f), kOk},
      {"3.4e38", 32, static_cast<double>(3.4e38f), kOk},
      {"3.5e38", 32, kInf, kRange},
      {"-1e39", 32, -kInf, kRange},
      {"1e-50", 32, 0, kOk},
      {"", 64, 0, kSyntax},
      {".", 64, 0, kSyntax},
      {"e5", 64, 0, kSyntax},
      {"1e", 64, 0, kSyntax},
      {"1e+", 64, 0, kSyntax},
      {"1.2.3", 64, 0, kSyntax},
      {" 1", 64, 0, kSyntax},
      {"1 ", 64, 0, kSyntax},
      {"1_0", 64, 0, kSyntax},
      {"0x1p3", 64, 0, kSyntax},
      {"--1", 64, 0, kSyntax},
      {"infin", 64, 0, kSyntax},
      {"+nan", 64, 0, kSyntax},
      {"nan(1)", 64, 0, kSyntax},
  };
  for (const Case& c : cases) {
    Parsed<double> p = ParseFloat(c.in, c.bits);
    EXPECT_EQ(p.value, c.want) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
  // NaN is unequal even to itself, so it cannot sit in the table above, which compares with
  // EXPECT_EQ.
  for (std::string_view nan : {"nan", "NaN", "NAN"}) {
    Parsed<double> p = ParseFloat(nan);
    EXPECT_TRUE(p.ok() && std::isnan(p.value)) << nan;
  }
  // -0 equals 0 under ==, so only the sign bit shows that the minus survived, here also after
  // underflow.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value));
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400").value));
}

TEST(StrconvTest, ParseBool) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(s).ok() && ParseBool(s).value) << s;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_TRUE(ParseBool(s).ok() && !ParseBool(s).value) << s;
  }
  // "tRUE" has the right letters but a mix of cases that is not among the accepted spellings.
  for (std::string_view s : {"", "yes", "tRUE", " true", "2"}) {
    EXPECT_EQ(ParseBool(s).status, kSyntax) << s;
  }
}

TEST(StrconvTest, FormatInt) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(INT64_MIN), "-9223372036854775808");
  // The magnitude of INT64_MIN is 2^63, one more than INT64_MAX, so negating it as an int64_t
  // would overflow; in base 2 it is a 1 followed by 63 zeros.
  EXPECT_EQ(FormatInt(INT64_MIN, 2), "-1" + std::string(63, '0'));
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatUint(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(FormatUint(8, 8), "10");
}

// ParseInt reports base 1 as kSyntax, but the formatters return plain text with no room for a
// status, so they fail a CHECK. Base 36 still works; 37 does not.
TEST(StrconvDeathTest, FormatIntOfAnImpossibleBaseIsABug) {
  EXPECT_DEATH(FormatInt(1, 1), "CHECK failed.*base 1");
  EXPECT_DEATH(FormatUint(1, 37), "CHECK failed.*base 37");
}

// With prec -1 the fewest digits that identify the number at its width are used, and 'g' takes
// exponent form from 1e6 up and below 1e-4: 123456 stays plain, 1234567 becomes 1.234567e+06. With
// a precision, the significant digits decide: 100 is 1e+02 with 2 and 100 with 3. Exact halves go
// to the even digit, so 2.5 gives 2 and 3.5 gives 4. At 32 bits 16777217 becomes 16777216, as a
// float cannot hold 2^24 + 1.
TEST(StrconvTest, FormatFloat) {
  struct Case {
    double in;
    char fmt;
    int prec;
    int bits;
    std::string_view want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      // Shortest forms and the %e/%f choice of 'g'.
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0.1, 'g', -1, 64, "0.1"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {1.5, 'e', -1, 64, "1.5e+00"},
      {1, 'f', -1, 64, "1"},
      {0.1, 'f', -1, 64, "0.1"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1.25e-7, 'f', -1, 64, "0.000000125"},
      // 32-bit values use float's shortest digits.
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {16777217.0, 'g', -1, 32, "1.6777216e+07"},
      {3.4028234663852886e38, 'g', -1, 32, "3.4028235e+38"},
      // Fixed precision.
      {1234.5678, 'f', 2, 64, "1234.57"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {0.1, 'f', 20, 64, "0.10000000000000000555"},
      {-1.5, 'f', 3, 64, "-1.500"},
      {0.000001234, 'e', 3, 64, "1.234e-06"},
      {0, 'e', 2, 64, "0.00e+00"},
      {1e100, 'E', 2, 64, "1.00E+100"},
      {1, 'e', 0, 64, "1e+00"},
      {100, 'g', 2, 64, "1e+02"},
      {100, 'g', 3, 64, "100"},
      {123.456, 'g', 4, 64, "123.5"},
      {0.5, 'g', 0, 64, "0.5"},
      {0.0001234, 'g', 3, 64, "0.000123"},
      {123456789, 'G', 3, 64, "1.23E+08"},
      {123456789, 'g', 10, 64, "123456789"},
      // Specials and unknown formats.
      {nan, 'g', -1, 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 'f', 2, 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'e', -1, 64, "-Inf"},
      {1, 'x', -1, 64, "%x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.in, c.fmt, c.prec, c.bits), c.want)
        << c.in << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
  // 1e308 has 309 digits before the point, then come the point and 400 decimals: 710 characters,
  // none of which may be cut off.
  EXPECT_EQ(FormatFloat(1e308, 'f', 400).size(), 309u + 1 + 400);
}

}  // namespace
}  // namespace tarvek
