/*
 * Converts integers, floats and booleans to and from text without regard to the locale. Parsers
 * report their outcome in the status of a Parsed instead of raising, and a range error also
 * carries the nearest limit or an infinity. Signed parsing builds on the unsigned parser, and both
 * integer formatters share one digit loop. Float parsing checks the syntax itself before
 * std::from_chars computes the value. Float formatting takes correctly rounded digits from
 * std::to_chars, normalizes them into a Decimal and lays that out in exponent or fixed form.
 */
#include "common/base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/base/check.h"

namespace tarvek {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Letters count from 10 in either case, as OR with 0x20 lowers 'A' to 'Z': 'F' gives 15. Other
// characters give 99, above the largest base of 36, so the caller's d >= base test rejects them.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 99;
}

// Folds only a; b must already be in lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (x != b[i]) return false;
  }
  return true;
}

// Checks the decimal float syntax [digits][.digits][(e|E)[sign]digits] with at least one mantissa
// digit, and reports on which side of 1 the value's magnitude lies (its decimal exponent), so a
// range error can be told apart as overflow or underflow.
bool ScanDecimal(std::string_view s, bool* all_zero, int64_t* decimal_exponent) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  // Positions count digits and skip the point. For "0.001", int_digits is 1 and first_nonzero is
  // 3, so the decimal exponent is 1 - 3 = -2, meaning 0.1 * 10^-2.
  int64_t first_nonzero = -1;  // position of the first non-zero digit relative to the point
  int64_t int_digits = 0;
  bool seen_point = false;
  int64_t position = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (seen_point) return false;
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++mantissa_digits;
    if (!seen_point) ++int_digits;
    if (c != '0' && first_nonzero < 0) first_nonzero = position;
    ++position;
  }
  if (mantissa_digits == 0) return false;
  int64_t exponent = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negative = s[i] == '-';
      ++i;
    }
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      // Stops accumulating at 1000000000, so a long run of exponent digits cannot overflow; the
      // remaining characters are still checked.
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  *all_zero = first_nonzero < 0;
  *decimal_exponent = first_nonzero < 0 ? 0 : int_digits - first_nonzero + exponent;
  return true;
}

// F is the type that from_chars rounds to, so a float is rounded once, straight from the text, and
// has its own range: "1e39" overflows as float but not as double.
template <typename F>
Parsed<double> ParseFloatAs(std::string_view s) {
  Parsed<double> out;
  if (s.empty()) return out;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    out.value = negative ? -kInf : kInf;
    out.status = ParseStatus::kOk;
    return out;
  }
  // Equal sizes mean that no sign was removed, so "nan" is accepted but "+nan" and "-nan" are not.
  if (body.size() == s.size() && EqualFoldAscii(body, "nan")) {
    out.value = std::numeric_limits<double>::quiet_NaN();
    out.status = ParseStatus::kOk;
    return out;
  }
  bool all_zero = false;
  int64_t decimal_exponent = 0;
  // Must precede from_chars, which would itself accept a '-' left after the removed sign, as in
  // "--1".
  if (!ScanDecimal(body, &all_zero, &decimal_exponent)) return out;
  F value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars gives the same error for overflow and underflow, so the decimal exponent decides:
  // "1e400" has 401 and becomes infinite with kRange, "1e-400" has -399 and becomes zero with kOk.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_exponent > 0) {
      out.value = negative ? -kInf : kInf;
      out.status = ParseStatus::kRange;
      return out;
    }
    value = 0;  // underflow rounds to zero, as a value, not an error
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return out;
  }
  double v = static_cast<double>(value);
  if (std::isinf(v)) {
    out.value = negative ? -kInf : kInf;
    out.status = ParseStatus::kRange;
    return out;
  }
  out.value = negative ? -v : v;
  out.status = ParseStatus::kOk;
  return out;
}

std::string FormatBits(uint64_t u, bool negative, int base) {
  CHECK(base >= 2 && base <= 36) << "FormatInt/FormatUint base " << base;
  // Room for the longest case, 64 binary digits and a sign. Digits are filled in from the end,
  // lowest first.
  char buf[65];
  size_t i = sizeof(buf);
  // The body runs at least once, so zero gives "0".
  do {
    buf[--i] = kDigits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  if (negative) buf[--i] = '-';
  return std::string(buf + i, sizeof(buf) - i);
}

// A decimal digit string d (no leading or trailing zeros; empty for zero) with the decimal point
// after dp digits: the value is 0.d * 10^dp.
struct Decimal {
  std::string d;
  int dp = 0;
};

// Reads the digits of a std::to_chars text ("-1.25e+03", "0.0012", "17") into a Decimal.
Decimal ReadDigits(std::string_view text) {
  Decimal out;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int int_digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    out.d.push_back(c);
    if (!seen_point) ++int_digits;
  }
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::string_view e = text.substr(i + 1);
    // std::from_chars accepts '-' but not a leading '+'.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exponent);
  }
  out.dp = int_digits + exponent;
  size_t lead = 0;
  while (lead < out.d.size() && out.d[lead] == '0') ++lead;
  out.d.erase(0, lead);
  // Each leading zero removed moves the point one digit left; the trailing zeros removed next
  // leave dp as it is.
  out.dp -= static_cast<int>(lead);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

template <typename F>
std::string ToChars(F v, std::chars_format fmt, int precision) {
  // Fixed form of 1e308 with a large precision needs ~310 digits plus the fraction.
  std::string buf(400 + static_cast<size_t>(precision < 0 ? 0 : precision), '\0');
  // The overload without a precision gives the shortest text that reads back to the same F, so
  // 0.1f stays "0.1" instead of showing its digits as a double.
  std::to_chars_result r =
      precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt)
                    : std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
  CHECK(r.ec == std::errc()) << "float text longer than " << buf.size() << " bytes";
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Writes prec digits after the point, putting back zeros that ReadDigits trimmed: d "125", dp 4
// and prec 3 give "1.250e+03".
void AppendExponentForm(std::string& out, const Decimal& d, int prec, char fmt) {
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // Decimal puts the point before the first digit and this form after it, hence one less than dp.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void AppendFixedForm(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index in d of the i-th fraction digit; outside d it is a zero. With d "12", dp -2 and prec
      // 4, j runs from -2 to 1 and gives "0.0012".
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

template <typename F>
std::string FormatFloatAs(F v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool shortest = prec < 0;
  const bool negative = std::signbit(v);
  Decimal d;
  char lower = fmt == 'E' ? 'e' : fmt == 'G' ? 'g' : fmt;
  // A negative prec asks for the shortest digits; prec then becomes just what the chosen layout
  // needs to show them all. For 0.0012, 'f' gets 2 - (-2) = 4 places.
  if (shortest) {
    d = ReadDigits(ToChars(v, std::chars_format::scientific, -1));
    const int nd = static_cast<int>(d.d.size());
    switch (lower) {
      case 'e':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else if (lower == 'f') {
    d = ReadDigits(ToChars(v, std::chars_format::fixed, prec));
  } else {
    // For 'g', prec counts significant digits, at least one; to_chars counts those after the
    // point, so it is passed one less.
    int digits = lower == 'e' ? prec + 1 : std::max(prec, 1);
    if (lower == 'g' && prec == 0) prec = 1;
    d = ReadDigits(ToChars(v, std::chars_format::scientific, digits - 1));
  }

  std::string out;
  if (negative) out.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  switch (lower) {
    case 'e':
      AppendExponentForm(out, d, prec, fmt);
      break;
    case 'f':
      AppendFixedForm(out, d, prec);
      break;
    default: {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest 'g' switches to exponent form from 10^6 whatever the digit count: 123456 stays
      // plain, 1234567 becomes "1.234567e+06".
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Limiting prec to the digits present keeps 'g' free of padding zeros, so 1e21 with prec 6
        // is "1e+21".
        if (prec > nd) prec = nd;
        AppendExponentForm(out, d, prec - 1, fmt == 'G' ? 'E' : 'e');
      } else {
        if (prec > d.dp) prec = nd;
        AppendFixedForm(out, d, std::max(prec - d.dp, 0));
      }
      break;
    }
  }
  return out;
}

}  // namespace

Parsed<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  Parsed<uint64_t> out;
  if (bits == 0) bits = 64;
  if (s.empty() || base < 2 || base > 36 || bits < 1 || bits > 64) return out;
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  // For base 10 this is 1844674407370955162. Testing n before the multiplication keeps the product
  // from wrapping; the n1 < n test below catches a wrap in the addition.
  const uint64_t cutoff = UINT64_MAX / ubase + 1;  // first n for which n*base overflows
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return out;
    if (n >= cutoff) {
      out.value = max;
      out.status = ParseStatus::kRange;
      return out;
    }
    n *= ubase;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // With bits 8, "300" reaches 30, then 300 > 255, and returns 255 with kRange. Characters after
    // that point are not examined.
    if (n1 < n || n1 > max) {
      out.value = max;
      out.status = ParseStatus::kRange;
      return out;
    }
    n = n1;
  }
  out.value = n;
  out.status = ParseStatus::kOk;
  return out;
}

Parsed<int64_t> ParseInt(std::string_view s, int base, int bits) {
  Parsed<int64_t> out;
  if (bits == 0) bits = 64;
  if (s.empty() || bits < 1 || bits > 64) return out;
  bool negative = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Parses the magnitude at full width, as the limit for the requested width depends on the sign.
  // A second sign fails there as a non-digit.
  Parsed<uint64_t> u = ParseUint(digits, base, 64);
  if (u.status == ParseStatus::kSyntax) return out;
  // The magnitude of the minimum: 128 for 8 bits, so "-128" fits while "128" is out of range and
  // gives 127.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  const int64_t max = static_cast<int64_t>(cutoff - 1);
  const int64_t min = static_cast<int64_t>(uint64_t{0} - cutoff);
  if (u.status == ParseStatus::kRange || (!negative && u.value >= cutoff) ||
      (negative && u.value > cutoff)) {
    out.value = negative ? min : max;
    out.status = ParseStatus::kRange;
    return out;
  }
  // Negating in unsigned arithmetic also works for the magnitude 2^63, which int64_t cannot hold.
  out.value = static_cast<int64_t>(negative ? uint64_t{0} - u.value : u.value);
  out.status = ParseStatus::kOk;
  return out;
}

Parsed<double> ParseFloat(std::string_view s, int bits) {
  return bits == 32 ? ParseFloatAs<float>(s) : ParseFloatAs<double>(s);
}

// Matches these exact spellings only; a mix such as "tRUE" leaves the default Parsed.
Parsed<bool> ParseBool(std::string_view s) {
  Parsed<bool> out;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out.value = true;
    out.status = ParseStatus::kOk;
  } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out.value = false;
    out.status = ParseStatus::kOk;
  }
  return out;
}

std::string FormatInt(int64_t v, int base) {
  const bool negative = v < 0;
  // Subtracting as unsigned gives the magnitude of INT64_MIN too, where -v would overflow.
  const uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return FormatBits(u, negative, base);
}

std::string FormatUint(uint64_t v, int base) { return FormatBits(v, false, base); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  switch (fmt) {
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      break;
    default:
      // An unknown format is returned as text, so 'x' gives "%x"; 'F' is not among the accepted
      // ones.
      return std::string("%") + fmt;
  }
  // Narrowing first makes the shortest digits those that identify the float, not the wider double.
  if (bits == 32) return FormatFloatAs(static_cast<float>(v), fmt, prec);
  return FormatFloatAs(v, fmt, prec);
}

}  // namespace tarvek
