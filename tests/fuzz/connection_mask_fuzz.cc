// Connection texts and URLs built from the input in the forms the masking knows (libpq pairs,
// semicolon DSNs, URLs, MySQL DSNs, CUBRID URLs), each around a password written the way its form
// lets a password be written. Passwords are made of the letters Q, X and Z (no other part of a
// text holds them), digits and punctuation: no byte of those letters may survive the masking, and
// the URL split must name the real host. The raw input is masked as well: hiding is settled by one
// round, the extension's road (hide, then the agent's mask) gives what the agent makes of the raw
// text, and the wire form shows nothing that hiding would still take.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/util/urlutil/url.h"
#include "contract/connection_mask.h"

namespace {

using tarvek::contract::DropUrlUserinfo;
using tarvek::contract::HidePasswords;
using tarvek::contract::MaskConnectionString;
using tarvek::contract::MaskUrlPasswords;

bool HoldsMarker(std::string_view s) { return s.find_first_of("QXZ") != std::string_view::npos; }

// Aborts with the text that broke the rule.
void Check(bool ok, const char* rule, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s: [%.*s]\n", rule, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string Word(FuzzedDataProvider& in, std::string_view alphabet, size_t min, size_t max) {
  const size_t n = in.ConsumeIntegralInRange<size_t>(min, max);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(alphabet[in.ConsumeIntegralInRange<size_t>(0, alphabet.size() - 1)]);
  }
  return out;
}

// A password: starts with a marker letter, then markers and bytes of `extra`.
std::string Password(FuzzedDataProvider& in, std::string_view extra) {
  std::string out(1, "QXZ"[in.ConsumeIntegralInRange<int>(0, 2)]);
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < n; ++i) {
    if (in.ConsumeBool()) {
      out.push_back("QXZ"[in.ConsumeIntegralInRange<int>(0, 2)]);
    } else if (!extra.empty()) {
      out.push_back(extra[in.ConsumeIntegralInRange<size_t>(0, extra.size() - 1)]);
    }
  }
  return out;
}

std::string Key(FuzzedDataProvider& in) {
  static constexpr const char* kKeys[] = {"password", "PASSWORD", "Password", "pwd",
                                          "PWD",      "Pwd",      "passwd",   "PassWd"};
  return kKeys[in.ConsumeIntegralInRange<size_t>(0, 7)];
}

std::string Blanks(FuzzedDataProvider& in) {
  static constexpr const char* kBlanks[] = {"", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80"};
  return kBlanks[in.ConsumeIntegralInRange<size_t>(0, 5)];
}

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwy0123456789_";

// Other pairs of a text: lower-case keys and values.
std::string Pair(FuzzedDataProvider& in) {
  return Word(in, "abcdefghijklmnoprstuvwy_", 1, 6) + "=" + Word(in, kLower, 0, 6);
}

std::string Libpq(FuzzedDataProvider& in) {
  std::string value;
  if (in.ConsumeBool()) {
    for (char c : Password(in, "0123456789 ;=&'\\\"{}@:/?#()!,.")) {
      if (c == '\'' || c == '\\') value.push_back('\\');
      value.push_back(c);
    }
    value = "'" + value + "'";
  } else {
    for (char c : Password(in, "0123456789 \\'@:/?#()!,.+-")) {
      if (c == ' ' || c == '\\' || c == '\'') value.push_back('\\');
      value.push_back(c);
    }
  }
  std::string text;
  const int before = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < before; ++i) text += Pair(in) + " ";
  text += Key(in) + Blanks(in) + "=" + Blanks(in) + value;
  const int after = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < after; ++i) text += " " + Pair(in);
  return text;
}

std::string SemicolonDsn(FuzzedDataProvider& in) {
  std::string value;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:  // bare: no ';', '=' or quote; blanks inside only
      value = Password(in, "0123456789 @:/?#()!,.+-");
      while (value.back() == ' ') value.pop_back();
      break;
    case 1:
      for (char c : Password(in, "0123456789 ;='\"{}@:/?#")) {
        if (c == '"') value.push_back('"');
        value.push_back(c);
      }
      value = "\"" + value + "\"";
      break;
    default:
      for (char c : Password(in, "0123456789 ;='\"{}@:/?#")) {
        if (c == '}') value.push_back('}');
        value.push_back(c);
      }
      value = "{" + value + "}";
      break;
  }
  std::string text = in.ConsumeBool() ? "odbc:" : "";
  const int before = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < before; ++i) text += Pair(in) + ";";
  text += Key(in) + Blanks(in) + "=" + value;
  const int after = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < after; ++i) text += ";" + Pair(in);
  if (in.ConsumeBool()) text += ";";
  return text;
}

struct Url {
  std::string text;
  std::string host;
};

// scheme://user:password@host[:port][/path][?query]. A password that starts with a letter may
// hold one of / ? # ' " < > \ or an '@', not both.
Url MakeUrl(FuzzedDataProvider& in) {
  const bool ends = in.ConsumeBool();
  std::string password =
      Password(in, ends ? "0123456789-._~!$&()*+,;=:/?#'\"<>\\" : "0123456789-._~!$&()*+,;=:@");
  if (password.find("://") != std::string::npos) password = "Q";
  Url url;
  url.host = Word(in, "abcdefghijklmnop.", 1, 8);
  url.text = Word(in, "abcdefghijklmnoprstuvwy", 1, 5) + "://" + Word(in, kLower, 0, 4) + ":" +
             password + "@" + url.host;
  if (in.ConsumeBool()) url.text += ":" + std::to_string(in.ConsumeIntegralInRange<int>(0, 65535));
  if (in.ConsumeBool()) url.text += "/" + Word(in, "abc/@:._", 0, 8);
  if (in.ConsumeBool()) url.text += "?" + Word(in, "abc=&@/:", 0, 8);
  return url;
}

std::string MysqlDsn(FuzzedDataProvider& in) {
  std::string text =
      Word(in, kLower, 0, 5) + ":" + Password(in, "0123456789@:!#$%^&*-_=+,.?") + "@";
  if (in.ConsumeBool()) text += "tcp(" + Word(in, "abcdef.:0123456789", 0, 10) + ")";
  return text + "/" + Word(in, kLower, 0, 6);
}

std::string Cubrid(FuzzedDataProvider& in) {
  std::string text = "cci:CUBRID:" + Word(in, kLower, 0, 5) + ":33000:" + Word(in, kLower, 0, 5) +
                     ":" + Word(in, kLower, 0, 5) + ":" + Password(in, "0123456789:@/!") + ":";
  if (in.ConsumeBool()) text += "?" + Pair(in);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string hidden = HidePasswords(raw);
    Check(HidePasswords(hidden) == hidden, "hidden twice", raw);
    const std::string masked = MaskConnectionString(raw);
    Check(MaskConnectionString(hidden) == masked, "roads differ", raw);
    Check(HidePasswords(masked) == masked, "wire form shows more", raw);
    DropUrlUserinfo(raw);
    tarvek::urlutil::NewURL(raw);
  }
  FuzzedDataProvider in(data, size);
  std::string text;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      text = Libpq(in);
      break;
    case 1:
      text = SemicolonDsn(in);
      break;
    case 2: {
      const Url url = MakeUrl(in);
      const tarvek::urlutil::URL split = tarvek::urlutil::NewURL(url.text);
      Check(split.Host == url.host, "split host", url.text);
      Check(!HoldsMarker(split.String()) && !HoldsMarker(split.File) &&
                !HoldsMarker(split.RawPath) && !HoldsMarker(split.RawQuery),
            "split password", url.text);
      Check(!HoldsMarker(DropUrlUserinfo(url.text)), "dropped password", url.text);
      Check(!HoldsMarker(MaskUrlPasswords(url.text, "********", false)), "url password", url.text);
      text = (in.ConsumeBool() ? "dsn=" : "") + url.text;
      if (in.ConsumeBool()) text += " " + MakeUrl(in).text;
      break;
    }
    case 3:
      text = MysqlDsn(in);
      break;
    default:
      text = Cubrid(in);
      break;
  }
  Check(!HoldsMarker(HidePasswords(text)), "password hidden", text);
  Check(!HoldsMarker(MaskConnectionString(text)), "password masked", text);
  return 0;
}
