// Small text functions: splitting, trimming and cutting texts, parsing number texts, and picking
// values out of command output. Texts are byte strings holding UTF-8; lengths and positions are
// byte counts unless a function says characters. White space, upper and lower case are meant in
// the Unicode sense (common/base/unicode.h). None of these functions throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvek::stringutil {

// The pieces of `text` between the characters (decoded as UTF-8) that occur in `delimiters`. Runs
// of delimiters cut once and no empty piece is produced, so a text of delimiters only gives an
// empty list. An empty `text` or empty `delimiters` gives a list holding `text` alone.
std::vector<std::string> Tokenizer(std::string_view text, std::string_view delimiters);

// The characters of `text` whose first byte lies at a byte position below `n`; a character is
// never split, so the result may run up to three bytes past `n`. Kept characters are re-encoded,
// so a byte that is not valid UTF-8 becomes U+FFFD. An empty text is returned unchanged.
std::string TruncateRune(std::string_view text, int n);

// The first `n` bytes of `text` (a character may be split); a text of at most `n` bytes is
// returned unchanged, and a negative `n` counts as 0.
std::string Truncate(std::string_view text, int n);

// The value that follows `start` in `text`, up to `end` (or to the end of the text when `end` is
// empty or does not occur), trimmed of white space. Both markers are matched case-insensitively by
// searching the lower-cased text; the positions found there are applied to `text` itself. Gives
// the empty text when `start` does not occur or a position falls outside the text (possible only
// when lower-casing changes the byte length of a character).
std::string Substring(std::string_view text, std::string_view start, std::string_view end);

// The parts before and after the first `separator` (matched case-insensitively, like Substring),
// each trimmed of white space. Two empty texts when the separator does not occur, or when a
// position falls outside the text.
std::pair<std::string, std::string> ToPair(std::string_view text, std::string_view separator);

// Replaces octal escapes written as a backslash and three digits ("\040" is a blank). The escapes
// are found in `text` first; then, in order, each one with three octal digits has every
// occurrence of its four characters in the text replaced by the character with that code (UTF-8
// above 127). An escape with the digit 8 or 9 stays as it is.
std::string EscapeSpace(std::string_view text);

// The signed decimal form of each element, joined by `separator`; empty for an empty array.
std::string ArrayInt16ToString(std::span<const int16_t> values, std::string_view separator);

// True when some element of `list`, trimmed and upper-cased, equals `text` trimmed and
// upper-cased.
bool InArray(std::string_view text, const std::vector<std::string>& list);

// The part of `text` after the last `separator`; the whole text when it does not occur.
std::string CutLastString(std::string_view text, char separator);

// h = h * 31 + byte over the bytes of `text` (unsigned), in wrapping signed 64-bit arithmetic;
// callers that keep 32 bits keep the low 32 bits.
int64_t HashCode(std::string_view text);

// Decimal integer with an optional leading sign and nothing else, in the 32-bit or 64-bit range;
// anything else gives 0.
int32_t ParseInt32(std::string_view text);
int64_t ParseInt64(std::string_view text);

// The empty text for 0, otherwise the signed decimal form.
std::string ParseStringZeroToEmpty(int64_t value);

// `text` without leading and trailing white space.
std::string TrimEmpty(std::string_view text);

// The texts between the occurrences of `separator`, empty ones included; an empty text gives one
// empty element. An empty separator cuts nothing: the result is `text` as the one element.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

}  // namespace tarvek::stringutil
