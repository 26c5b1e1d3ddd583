// UTF-8 helpers: decoding, white space, printability and case in the Unicode sense.
//
// Texts are byte strings that usually hold UTF-8. A byte that does not start a valid UTF-8
// sequence decodes as U+FFFD with a length of one byte, so every walk makes progress.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "contract/utf8.h"

namespace tarvek {

// The codec and white space are the contract's (contract/utf8.h), shared with the extension.
using contract::AppendRune;
using contract::DecodedRune;
using contract::DecodeRune;
using contract::IsSpace;
using contract::kRuneError;
using contract::TrimSpace;

// Printable as Go-style quoting sees it: letters, marks, numbers, punctuation, symbols and the
// ASCII blank. Controls, format characters, other spaces, surrogates, private use and unassigned
// runes are not.
bool IsPrint(char32_t r);

// Simple (one rune to one rune) Unicode case mapping; bytes that are not valid UTF-8 pass
// through unchanged.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

}  // namespace tarvek
