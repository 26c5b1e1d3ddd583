// UTF-8 helpers: decoding, white space and case in the Unicode sense.
//
// Texts are byte strings that usually hold UTF-8. A byte that does not start a valid UTF-8
// sequence decodes as U+FFFD with a length of one byte, so every walk makes progress.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvek {

constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, at least 1 for a non-empty input
};

// Decodes the rune that starts at s[pos]; pos must be < s.size().
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// White space as Unicode defines it: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
// Printable as Go-style quoting sees it: letters, marks, numbers, punctuation, symbols and the
// ASCII blank. Controls, format characters, other spaces, surrogates, private use and unassigned
// runes are not.
bool IsPrint(char32_t r);
// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Simple (one rune to one rune) Unicode case mapping; bytes that are not valid UTF-8 pass
// through unchanged.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

}  // namespace tarvek
