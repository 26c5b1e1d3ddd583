// Number texts: parsing and formatting with the rules the wire and the configuration rely on.
//
// Parsing never throws. A result carries the value and a status: on a syntax error the value is
// 0; on a range error the value is saturated to the nearest bound of the type (callers that want
// "out of range gives 0" or "gives the default" test the status). Accepted integer syntax: an
// optional leading '+' or '-', then decimal digits (or digits of `base`), nothing else: no
// blanks, no underscores, no base prefix. Float syntax: an optional sign, then decimal with
// optional fraction and exponent, or "inf"/"infinity" in any case; "nan" in any case takes no
// sign. A value too small for the type reads as zero without error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvek {

enum class ParseStatus { kOk, kSyntax, kRange };

template <typename T>
struct Parsed {
  T value{};
  ParseStatus status = ParseStatus::kSyntax;
  bool ok() const { return status == ParseStatus::kOk; }
  // The value when parsing succeeded, else `fallback`.
  T Or(T fallback) const { return ok() ? value : fallback; }
};

// Signed integer of `bits` (8, 16, 32 or 64) in `base` (2 to 36).
Parsed<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
// Unsigned integer; a sign is a syntax error.
Parsed<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// Float of `bits` (32 or 64); a 32-bit result is rounded to float precision. A finite text whose
// value overflows the type gives a range error with a value of +/-infinity.
Parsed<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Parsed<bool> ParseBool(std::string_view s);

// Digits of `base`, 2 to 36 (another base is a bug: CHECK), lower case beyond 9.
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
// Float text: fmt is 'e', 'E', 'f', 'g' or 'G'; prec -1 means the fewest digits that read back to
// the same value of `bits` (32 or 64). 'g' uses exponent form when the decimal exponent is below
// -4 or at least the precision (6 when prec is -1): 1e6 gives "1e+06", 123456 gives "123456".
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

}  // namespace tarvek
