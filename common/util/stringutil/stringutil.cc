/*
 * Cuts, searches, converts and hashes byte strings, with no state kept between calls. Functions
 * that compare characters step through the text with DecodeRune and advance by the decoded size,
 * while the others work on plain byte offsets. Case-insensitive searches run on a lower-cased copy
 * and apply the offset to the original, hence their bounds checks. EscapeSpace works in two
 * passes, collecting escapes and then rewriting a copy through ReplaceAll.
 */
#include "common/util/stringutil/stringutil.h"

#include "common/base/arith.h"
#include "common/base/strconv.h"
#include "common/base/unicode.h"

namespace tarvek::stringutil {
namespace {

bool ContainsRune(std::string_view text, char32_t rune) {
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    if (d.rune == rune) return true;
    pos += d.size;
  }
  return false;
}

// Builds the result in `out` and swaps it in at the end, so inserted text is not searched again.
// `from` must not be empty, since `last` would then never advance; a `last` of 0 therefore means
// no match, and `text` stays untouched.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t last = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  if (last == 0) return;
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> Tokenizer(std::string_view text, std::string_view delimiters) {
  if (text.empty() || delimiters.empty()) return {std::string(text)};
  std::vector<std::string> tokens;
  size_t begin = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const DecodedRune d = DecodeRune(text, pos);
    if (ContainsRune(delimiters, d.rune)) {
      // `begin` is the start of the current piece. For "a,,b" cut at ",", the first comma emits
      // "a" and sets `begin` to 2; the second finds `pos` equal to `begin` and emits nothing; "b"
      // is added after the loop.
      if (pos > begin) tokens.emplace_back(text.substr(begin, pos - begin));
      begin = pos + d.size;
    }
    pos += d.size;
  }
  if (text.size() > begin) tokens.emplace_back(text.substr(begin));
  return tokens;
}

std::string TruncateRune(std::string_view text, int n) {
  if (text.empty()) return std::string();
  std::string out;
  // The signed comparison makes a negative `n` give an empty result. With `n` 2, "aé" keeps both
  // characters, because é starts at byte 1, and the result has 3 bytes.
  for (size_t pos = 0; pos < text.size() && static_cast<int64_t>(pos) < n;) {
    const DecodedRune d = DecodeRune(text, pos);
    AppendRune(out, d.rune);
    pos += d.size;
  }
  return out;
}

std::string Truncate(std::string_view text, int n) {
  // Must come before the cast to size_t, which would turn a negative `n` into a huge length and
  // return the whole text.
  if (n < 0) n = 0;
  if (text.size() <= static_cast<size_t>(n)) return std::string(text);
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string Substring(std::string_view text, std::string_view start, std::string_view end) {
  const size_t found = ToLower(text).find(ToLower(start));
  if (found == std::string::npos) return std::string();
  const size_t begin = found + start.size();
  // substr throws when its start lies beyond the end, so this check must stay ahead of it.
  if (begin > text.size()) return std::string();
  std::string_view value = text.substr(begin);
  if (!end.empty()) {
    // The end marker is searched only behind the start marker, so an earlier occurrence does not
    // count. "Name: X; Y" with "name:" and ";" gives "X".
    const size_t stop = ToLower(value).find(ToLower(end));
    if (stop != std::string::npos) {
      if (stop > value.size()) return std::string();
      value = value.substr(0, stop);
    }
  }
  return std::string(TrimSpace(value));
}

std::pair<std::string, std::string> ToPair(std::string_view text, std::string_view separator) {
  const size_t at = ToLower(text).find(ToLower(separator));
  if (at == std::string::npos || at + separator.size() > text.size()) return {};
  return {std::string(TrimSpace(text.substr(0, at))),
          std::string(TrimSpace(text.substr(at + separator.size())))};
}

std::string EscapeSpace(std::string_view text) {
  // The escapes are collected from the original text, left to right and without overlap, and
  // then applied one after the other to the text as it stands, so an earlier replacement can
  // create text that a later escape rewrites.
  std::vector<std::string_view> escapes;
  // Stops where fewer than four bytes remain, the length of an escape.
  for (size_t i = 0; i + 3 < text.size();) {
    if (text[i] == '\\' && IsDigit(text[i + 1]) && IsDigit(text[i + 2]) && IsDigit(text[i + 3])) {
      escapes.push_back(text.substr(i, 4));
      i += 4;
    } else {
      ++i;
    }
  }
  std::string out(text);
  // The views point into `text`, not `out`, so they stay valid while `out` is replaced. For
  // \134040\040 the escapes are \134 and \040: the first turns the text into \040\040, and the
  // second then makes two blanks.
  for (std::string_view escape : escapes) {
    const Parsed<int64_t> code = ParseInt(escape.substr(1), 8, 32);
    // IsDigit let 8 and 9 through; the base 8 parse rejects them here.
    if (!code.ok()) continue;
    std::string replacement;
    AppendRune(replacement, static_cast<char32_t>(code.value));
    ReplaceAll(out, escape, replacement);
  }
  return out;
}

std::string ArrayInt16ToString(std::span<const int16_t> values, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(FormatInt(values[i]));
  }
  return out;
}

namespace {

bool Ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Equal once upper-cased, for two ASCII texts (where upper-casing maps a-z and nothing else).
bool EqualUpperAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

bool InArray(std::string_view text, const std::vector<std::string>& list) {
  const std::string_view trimmed = TrimSpace(text);
  // Two ASCII texts compare without upper-cased copies; any other pair (a non-ASCII letter may
  // upper-case to an ASCII one) goes through ToUpper.
  const bool ascii = Ascii(trimmed);
  std::string wanted;
  bool upper_made = false;
  for (const std::string& element : list) {
    const std::string_view other = TrimSpace(element);
    if (ascii && Ascii(other)) {
      if (EqualUpperAscii(trimmed, other)) return true;
      continue;
    }
    // The upper-cased copy is made at most once, and only when a pair is not all ASCII.
    if (!upper_made) {
      wanted = ToUpper(trimmed);
      upper_made = true;
    }
    if (ToUpper(other) == wanted) return true;
  }
  return false;
}

std::string CutLastString(std::string_view text, char separator) {
  const size_t at = text.rfind(separator);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(at + 1));
}

int64_t HashCode(std::string_view text) {
  int64_t h = 0;
  // The cast makes bytes from 0x80 up count as 128 to 255 even where char is signed. "ab" gives 97
  // * 31 + 98 = 3105.
  for (char c : text) h = WrapAdd<int64_t>(WrapMul<int64_t>(h, 31), static_cast<uint8_t>(c));
  return h;
}

int32_t ParseInt32(std::string_view text) {
  return static_cast<int32_t>(ParseInt(text, 10, 32).Or(0));
}

int64_t ParseInt64(std::string_view text) { return ParseInt(text, 10, 64).Or(0); }

std::string ParseStringZeroToEmpty(int64_t value) {
  return value == 0 ? std::string() : FormatInt(value);
}

std::string TrimEmpty(std::string_view text) { return std::string(TrimSpace(text)); }

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  // An empty separator matches at every position without moving `begin`, so the loop below would
  // not end.
  if (separator.empty()) return {std::string(text)};
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, begin)) {
    parts.emplace_back(text.substr(begin, at - begin));
    begin = at + separator.size();
  }
  // Added even when empty: "a," gives "a" and an empty text.
  parts.emplace_back(text.substr(begin));
  return parts;
}

}  // namespace tarvek::stringutil
