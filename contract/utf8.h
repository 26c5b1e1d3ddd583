// UTF-8: decoding and encoding one rune, and white space in the Unicode sense. Texts are byte
// strings that usually hold UTF-8; both deliverables walk, trim and cut them with these functions
// so that a text is read the same way on either side.
//
// A byte that does not start a valid UTF-8 sequence (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, a sequence cut short) decodes as kRuneError with a length of
// one byte, so every walk makes progress.
//
// White space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
#ifndef TARVEK_CONTRACT_UTF8_H_
#define TARVEK_CONTRACT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvek::contract {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, at least 1 for a non-empty input
};

inline constexpr bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the rune that starts at s[pos]; pos must be < s.size().
inline DecodedRune DecodeRune(std::string_view s, size_t pos = 0) {
  const size_t n = s.size() - pos;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  if (c0 < 0xC2) return bad;  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (n < 2 || !IsContinuation(at(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 3) return bad;
    const unsigned char c1 = at(1);
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F is overlong
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
    if (c1 < lo || c1 > hi || !IsContinuation(at(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 4) return bad;
    const unsigned char c1 = at(1);
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F is overlong
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
    if (c1 < lo || c1 > hi || !IsContinuation(at(2)) || !IsContinuation(at(3))) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return bad;
}

// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value above U+10FFFF).
inline void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

inline constexpr bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The byte length of the white-space rune that starts at s[pos], 0 when there is none (or pos is
// at or past the end).
inline size_t SpaceAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const DecodedRune d = DecodeRune(s, pos);
  return IsSpace(d.rune) ? d.size : 0;
}

// The byte length of the white-space rune that ends at `end` and starts at `begin` or later, 0 when
// there is none.
inline size_t SpaceBefore(std::string_view s, size_t begin, size_t end) {
  for (size_t n = 1; n <= 3 && end >= begin + n; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

// The text without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune: at most three continuation bytes before a lead.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           IsContinuation(static_cast<unsigned char>(s[begin]))) {
      --begin;
    }
    const DecodedRune d = DecodeRune(s, begin);
    if (begin + d.size != end) {
      // The bytes before `end` do not form one rune; the last byte alone decodes as invalid.
      break;
    }
    if (!IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace tarvek::contract

#endif  // TARVEK_CONTRACT_UTF8_H_
