#include "common/util/hexa32/hexa32.h"

#include <algorithm>
#include <limits>

#include "common/base/strconv.h"

namespace tarvek::hexa32 {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int64_t kRadix = 32;
constexpr std::string_view kMinText = "z8000000000000";

// Base-32 digits of `negative` negated; works on the negative side so that the smallest value
// needs no special case.
std::string NegativeDigits(int64_t negative) {
  std::string out;
  while (negative <= -kRadix) {
    out.push_back(kDigits[-(negative % kRadix)]);
    negative /= kRadix;
  }
  out.push_back(kDigits[-negative]);
  std::reverse(out.begin(), out.end());
  return out;
}

int64_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0;
}

// The base-32 value of `digits`, accumulated on the negative side; 0 when it would pass the
// largest 64-bit value.
int64_t ParseBase32(std::string_view digits) {
  constexpr int64_t kLimit = -std::numeric_limits<int64_t>::max();
  constexpr int64_t kMultMin = kLimit / kRadix;
  int64_t acc = 0;
  for (char c : digits) {
    const int64_t d = DigitValue(c);
    if (acc < kMultMin) return 0;
    acc *= kRadix;
    if (acc < kLimit + d) return 0;
    acc -= d;
  }
  return -acc;
}

}  // namespace

std::string ToString32(int64_t value) {
  if (value < 0) return "z" + NegativeDigits(value);
  if (value < 10) return std::string(1, static_cast<char>('0' + value));
  return "x" + NegativeDigits(-value);
}

int64_t ToLong32(std::string_view text) {
  if (text.empty()) return 0;
  switch (text.front()) {
    case 'x':
      return ParseBase32(text.substr(1));
    case 'z':
      if (text == kMinText) return std::numeric_limits<int64_t>::min();
      return -ParseBase32(text.substr(1));
    default:
      return ParseInt(text, 10, 64).Or(0);
  }
}

}  // namespace tarvek::hexa32
