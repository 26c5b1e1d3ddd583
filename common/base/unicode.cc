/*
 * Answers whether a rune is printable and maps whole texts or single runes to upper or lower case.
 * Texts go through one walker that decodes a rune, applies the single-rune mapping and encodes the
 * result. ASCII is settled by plain comparisons; beyond it the code consults one shared, lazily
 * made locale, so the process's own locale setting has no influence.
 */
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
    // Systems spell this locale's name differently, so a second spelling is tried before null is
    // returned.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return loc;
}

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
    // A genuine U+FFFD in the text takes three bytes, so the size test tells it apart from a bad
    // byte.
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

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (IsSpace(r)) return false;
  // The mask finds the last two runes of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  locale_t loc = CaseLocale();
  if (loc != static_cast<locale_t>(0) && !iswprint_l(static_cast<wint_t>(r), loc)) {
    return false;  // unassigned
  }
  // Format characters are refused by hand, so the answer for them rests neither on the C library's
  // tables nor on the locale being there.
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
