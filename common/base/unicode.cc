#include "common/base/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace tarvek {
namespace {

// The process-wide C.UTF-8 locale for the case and character class tables; null when it cannot be
// made, in which case only ASCII letters change case and every assigned-looking rune is printable.
// Made once and never freed.
locale_t CaseLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return loc;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

template <typename MapRune>
std::string MapRunes(std::string_view s, MapRune map) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[pos]);  // not UTF-8: keep the byte
    } else {
      AppendRune(out, map(d.rune));
    }
    pos += d.size;
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const size_t n = s.size() - pos;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  if (c0 < 0xC2) return bad;  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (n < 2 || !IsContinuation(at(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 3) return bad;
    unsigned char c1 = at(1);
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F is overlong
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
    if (c1 < lo || c1 > hi || !IsContinuation(at(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 4) return bad;
    unsigned char c1 = at(1);
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F is overlong
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
    if (c1 < lo || c1 > hi || !IsContinuation(at(2)) || !IsContinuation(at(3))) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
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

bool IsSpace(char32_t r) {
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

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (IsSpace(r)) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  locale_t loc = CaseLocale();
  if (loc != static_cast<locale_t>(0) && !iswprint_l(static_cast<wint_t>(r), loc)) {
    return false;  // unassigned
  }
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x8E2:
    case 0x180E:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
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
    DecodedRune d = DecodeRune(s, begin);
    if (begin + d.size != end) {
      // The bytes before `end` do not form one rune; the last byte alone decodes as invalid.
      break;
    }
    if (!IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(0) || r > 0x10FFFF) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(0) || r > 0x10FFFF) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }
std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

}  // namespace tarvek
