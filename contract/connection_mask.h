// Finding and hiding passwords in database connection texts and URLs: the one grammar by which
// the agent and the PHP extension find them, so both hide the same bytes. Header-only, standard
// library only (the extension builds without the agent's libraries).
//
// What counts as a password:
//   key/value  a key password, pwd or passwd (ASCII letters in any case) that no letter, digit or
//              '_' precedes, then blanks, '=', blanks and the value (libpq, PDO, ODBC, SQL Server,
//              URL query and MySQL option forms):
//                'quoted', "quoted"  to the closing quote; a backslash escapes the next byte and a
//                                    doubled quote is one quote (libpq, SQL Server)
//                {braced}            to the closing '}'; "}}" is one brace (ODBC)
//                bare                to the first blank run followed by the end or by a key and
//                                    '=', or the first ';' or '&' run followed by the end, a blank
//                                    or a key and '='; after "(key" also to ')'; a backslash
//                                    escapes the next byte. So "Password=S3 cret;Server=db" hides
//                                    "S3 cret" and "password=a;b host=db" hides "a;b".
//              The key, the '=' and the value become key "=" mask ("password = 'a b'" gives
//              "password=#").
//   URL        the password of every "scheme://user:password@host" (UserinfoEnd finds the user
//              information; the user name is kept).
//   MySQL DSN  "user:password@proto(address)/db" and "user:password@/db" in a blank-delimited
//              word without "://": the password runs from the word's first ':' to the '@'.
//   CUBRID     "cci:CUBRID:host:port:db:user:password:?properties" at the start of the text.
// Blanks are ASCII white space and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
//
// HidePasswords replaces each password where it stands. MaskConnectionString, the agent's form,
// then writes the wire form of a connection text, in two passes, items separated by single blanks
// and then by ';': an item holding '=' is cut at its first '=' into key and value, both trimmed of
// blanks, and written back as key "=" value (a key found in several items shows its last value in
// all of them); other items stay as they are. The extension sends HidePasswords of a text and the
// agent masks what it receives, so a text reaches the same wire form by either road.
//
// URL user information (UserinfoEnd), given the text after "://": the authority runs to the first
// blank or one of / ? # \ " ' < >, and the user information ends at its last '@'. When the
// authority holds no '@' but a ':' that no port follows (digits, or nothing before a '/':
// "carol:pa/ss@pay.example.com/v3", "u:#pw@h"), the character that ended it is taken as part of a
// password: the user information then ends at
// the last '@' before the first authority end after the first '@' that follows, searched up to
// the first blank or "://". Ordinary URLs keep their '@' in the path or the query ("http://h/a@b",
// "http://h:8080/a@b", "http://[::1]/a@b"). A password whose part before an end character is all
// digits cannot be told from a port and a path, and one that holds both an '@' and an end
// character reads as user, host and path: those stay where the RFC 3986 reading puts them.
#ifndef TARVEK_CONTRACT_CONNECTION_MASK_H_
#define TARVEK_CONTRACT_CONNECTION_MASK_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contract/utf8.h"

namespace tarvek::contract {

// What a connection text's password becomes.
inline constexpr std::string_view kConnectionMask = "#";

namespace detail {

inline constexpr size_t npos = std::string_view::npos;

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline size_t SkipSpaces(std::string_view s, size_t pos) {
  while (size_t n = SpaceAt(s, pos)) pos += n;
  return pos;
}

inline std::string_view Trim(std::string_view s) {
  const size_t begin = SkipSpaces(s, 0);
  size_t end = s.size();
  while (size_t n = SpaceBefore(s, begin, end)) end -= n;
  return s.substr(begin, end - begin);
}

inline bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool IsAlnum(char c) { return IsKeyChar(c) && c != '_'; }

inline bool IsPasswordKey(std::string_view key) {
  for (std::string_view word : {"password", "pwd", "passwd"}) {
    if (key.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      const char c = key[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == word[i];
    }
    if (same) return true;
  }
  return false;
}

// Whether a key, blanks and '=' start at `pos`.
inline bool KeyAndEqualsAt(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i < s.size() && IsKeyChar(s[i])) ++i;
  if (i == pos) return false;
  i = SkipSpaces(s, i);
  return i < s.size() && s[i] == '=';
}

// The end of a quoted value whose opening `quote` is at `pos`; the text's end when it never closes.
inline size_t QuotedEnd(std::string_view s, size_t pos, char quote, bool backslash) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return s.size();
}

inline size_t BareEnd(std::string_view s, size_t pos, bool in_parens) {
  size_t i = pos;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (in_parens && c == ')') {
      return i;
    } else if (SpaceAt(s, i) > 0) {
      const size_t next = SkipSpaces(s, i);
      if (next == s.size() || KeyAndEqualsAt(s, next)) return i;
      i = next;
    } else if (c == ';' || c == '&') {
      size_t next = i;
      while (next < s.size() && (s[next] == ';' || s[next] == '&')) ++next;
      if (next == s.size() || SpaceAt(s, next) > 0 || KeyAndEqualsAt(s, next)) return i;
      i = next;
    } else {
      ++i;
    }
  }
  return s.size();
}

// The end of the value that starts at `pos` (after the '=' and its blanks).
inline size_t ValueEnd(std::string_view s, size_t pos, bool in_parens) {
  if (pos >= s.size()) return s.size();
  // Text that runs on after the closing quote or brace belongs to the value too.
  switch (s[pos]) {
    case '\'':
    case '"':
      return BareEnd(s, QuotedEnd(s, pos, s[pos], true), in_parens);
    case '{':
      return BareEnd(s, QuotedEnd(s, pos, '}', false), in_parens);
    default:
      return BareEnd(s, pos, in_parens);
  }
}

// Every key/value password: [key end, value end) becomes "=" mask.
inline std::string MaskKeyValues(std::string_view s, std::string_view mask) {
  std::string out;
  size_t done = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsKeyChar(s[i]) || (i > 0 && IsKeyChar(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t key_end = i;
    while (key_end < s.size() && IsKeyChar(s[key_end])) ++key_end;
    size_t eq = SkipSpaces(s, key_end);
    if (!IsPasswordKey(s.substr(i, key_end - i)) || eq >= s.size() || s[eq] != '=') {
      i = key_end;
      continue;
    }
    const bool in_parens = i > 0 && s[i - 1] == '(';
    const size_t end = ValueEnd(s, SkipSpaces(s, eq + 1), in_parens);
    out.append(s.substr(done, key_end - done)).append("=").append(mask);
    done = end;
    i = end;
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

inline bool EndsAuthority(char c) {
  return IsAsciiSpace(c) || c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' ||
         c == '\'' || c == '<' || c == '>';
}

inline bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class UrlForm { kMaskPassword, kDropUserinfo };

}  // namespace detail

// The position in `rest`, the text after a "://", of the '@' that ends the URL's user information
// (rule at the top), or npos when the URL has none.
inline size_t UserinfoEnd(std::string_view rest) {
  using detail::EndsAuthority;
  size_t end = 0;
  while (end < rest.size() && !EndsAuthority(rest[end])) ++end;
  const std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != detail::npos) return at;
  if (end == rest.size() || detail::IsAsciiSpace(rest[end])) return detail::npos;
  if (authority.empty() || authority.front() == '[') return detail::npos;
  if (authority.back() == ':' && rest.compare(end, 2, "//") == 0) return detail::npos;  // "://"
  // A port: digits, or nothing before a path.
  const size_t colon = authority.find(':');
  if (colon == detail::npos) return detail::npos;
  const std::string_view port = authority.substr(colon + 1);
  if (detail::AllDigits(port) && (!port.empty() || rest[end] == '/')) return detail::npos;
  size_t stop = end;
  while (stop < rest.size() && !detail::IsAsciiSpace(rest[stop]) &&
         rest.compare(stop, 3, "://") != 0) {
    ++stop;
  }
  const size_t first = rest.substr(0, stop).find('@', end);
  if (first == detail::npos) return detail::npos;
  size_t next = first + 1;
  while (next < stop && !EndsAuthority(rest[next])) ++next;
  return rest.substr(0, next).rfind('@');
}

namespace detail {

inline std::string HideUrlUserinfo(std::string_view s, UrlForm form, std::string_view mask,
                                   bool mask_empty) {
  std::string out;
  size_t done = 0;
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != npos) {
    const size_t start = pos + 3;
    const size_t at = UserinfoEnd(s.substr(start));
    pos = start;
    if (at == npos) continue;
    pos = start + at + 1;
    if (form == UrlForm::kDropUserinfo) {
      out.append(s.substr(done, start - done));
      done = start + at + 1;
      continue;
    }
    const std::string_view userinfo = s.substr(start, at);
    const size_t colon = userinfo.find(':');
    if (colon == npos) continue;
    const std::string_view password = userinfo.substr(colon + 1);
    if ((password.empty() && !mask_empty) || password == mask) continue;
    out.append(s.substr(done, start + colon + 1 - done)).append(mask);
    done = start + at;
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

// Whether the text at `pos` (after an '@') reads as a MySQL DSN's "/db" or "proto(address)/db".
inline bool DsnAddressAt(std::string_view word, size_t pos) {
  if (pos < word.size() && word[pos] == '/') return true;
  size_t i = pos;
  while (i < word.size() && IsAlnum(word[i])) ++i;
  if (i == pos || i >= word.size() || word[i] != '(') return false;
  const size_t close = word.find(')', i);
  return close != npos && close + 1 < word.size() && word[close + 1] == '/';
}

inline std::string MaskDsnPasswords(std::string_view s, std::string_view mask) {
  std::string out;
  size_t done = 0;
  size_t begin = SkipSpaces(s, 0);
  while (begin < s.size()) {
    size_t end = begin;
    while (end < s.size() && SpaceAt(s, end) == 0) ++end;
    const std::string_view word = s.substr(begin, end - begin);
    if (word.find("://") == npos) {
      size_t at = npos;  // the last '@' that an address follows
      for (size_t p = word.rfind('@'); p != npos; p = p == 0 ? npos : word.rfind('@', p - 1)) {
        if (DsnAddressAt(word, p + 1)) {
          at = p;
          break;
        }
      }
      const size_t colon = at == npos ? npos : word.find(':');
      if (colon != npos && colon < at) {
        const std::string_view password = word.substr(colon + 1, at - colon - 1);
        if (!password.empty() && password != mask) {
          out.append(s.substr(done, begin + colon + 1 - done)).append(mask);
          done = begin + at;
        }
      }
    }
    begin = SkipSpaces(s, end);
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

inline std::string MaskCubridPassword(std::string_view s, std::string_view mask) {
  constexpr std::string_view kPrefix = "cci:cubrid:";
  if (s.size() < kPrefix.size()) return std::string(s);
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kPrefix[i]) {
      return std::string(s);
    }
  }
  size_t start = kPrefix.size();
  for (int field = 0; field < 4; ++field) {  // host, port, database, user
    const size_t colon = s.find(':', start);
    if (colon == npos) return std::string(s);
    start = colon + 1;
  }
  size_t end = s.find(":?", start);
  if (end == npos) end = s.back() == ':' ? s.size() - 1 : s.size();
  if (end <= start || s.substr(start, end - start) == mask) return std::string(s);
  std::string out(s.substr(0, start));
  out.append(mask).append(s.substr(end));
  return out;
}

// One pass of the wire form: the items that `separator` cuts, pairs written back as key=value.
inline std::string RewritePairs(std::string_view s, char separator) {
  std::vector<std::string_view> items;
  for (size_t begin = 0;;) {
    const size_t at = s.find(separator, begin);
    items.push_back(s.substr(begin, at == npos ? npos : at - begin));
    if (at == npos) break;
    begin = at + 1;
  }
  std::vector<std::string_view> keys(items.size());
  std::map<std::string_view, std::string_view> values;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t eq = items[i].find('=');
    if (eq == npos) continue;
    keys[i] = Trim(items[i].substr(0, eq));
    if (!keys[i].empty()) values.insert_or_assign(keys[i], Trim(items[i].substr(eq + 1)));
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(separator);
    if (keys[i].empty()) {
      out.append(items[i]);
    } else {
      out.append(keys[i]).append("=").append(values.find(keys[i])->second);
    }
  }
  return out;
}

}  // namespace detail

// The password of every URL's user information in `text` replaced by `mask`; an empty password
// too when `mask_empty`. A password that already reads as `mask` stays.
inline std::string MaskUrlPasswords(std::string_view text, std::string_view mask, bool mask_empty) {
  return detail::HideUrlUserinfo(text, detail::UrlForm::kMaskPassword, mask, mask_empty);
}

// Every URL's user information in `text` dropped with its '@': "https://u:p@h/x" gives
// "https://h/x".
inline std::string DropUrlUserinfo(std::string_view text) {
  return detail::HideUrlUserinfo(text, detail::UrlForm::kDropUserinfo, {}, false);
}

// Every password of the grammar at the top replaced by "#" where it stands, nothing else changed.
// Hiding the result again changes nothing.
inline std::string HidePasswords(std::string_view text) {
  std::string s = detail::MaskKeyValues(text, kConnectionMask);
  s = MaskUrlPasswords(s, kConnectionMask, true);
  s = detail::MaskCubridPassword(s, kConnectionMask);
  return detail::MaskDsnPasswords(s, kConnectionMask);
}

// HidePasswords, the wire form of a connection text, and HidePasswords once more (the wire form
// trims blanks, which can make a URL's user information of what was none). The result of a text
// and of its HidePasswords are the same, and HidePasswords leaves the result as it is. The wire
// form is not always settled by one round (a repeated key copies its last value into earlier
// items, a trimmed item can cut differently the next time), so masking a result again can still
// rewrite pairs of an odd text; it never shows more. The empty text stays empty.
inline std::string MaskConnectionString(std::string_view text) {
  if (text.empty()) return std::string();
  return HidePasswords(detail::RewritePairs(detail::RewritePairs(HidePasswords(text), ' '), ';'));
}

}  // namespace tarvek::contract

#endif  // TARVEK_CONTRACT_CONNECTION_MASK_H_
