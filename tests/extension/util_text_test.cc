// The text helpers and number codecs, as one table of cases; texts come back in request memory.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "tarvek_util.h"
#include "util_request_scope.h"

namespace {

// A returned text as a std::string ("<none>" for none), freed back to request memory.
std::string Take(char* text) {
  if (text == nullptr) return "<none>";
  // Copied before the efree below, since the bytes must not be read once they are back in request
  // memory.
  std::string out(text);
  efree(text);
  return out;
}

// Integer results are compared as decimal text so that they fit the same column as the texts. The
// crc-32 case goes through int32_t first, so 0xCBF43926 is expected as -873187034.
std::string Num(int64_t value) { return std::to_string(value); }

// Each run gives its result as text, whatever the routine itself returns, so codecs, predicates
// and routines that edit in place share one table.
struct Case {
  const char* what;
  std::function<std::string()> run;
  std::string want;
};

class UtilText : public RequestScopeTest {};

TEST_F(UtilText, Vectors) {
  // Both limits are constexpr, which lets the lambdas below use them without a capture.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Base 32 text carries the magnitude without a sign: -1 gives "1", and min gives
  // "8000000000000", which is 8 * 32^12 = 2^63. Hexadecimal text is the 64-bit pattern padded to
  // 16 digits, so -1 gives sixteen f. Reading base 32 passes over bytes that are no digit, capital
  // V among them: "x1v" is 1 * 32 + 31 = 63.
  const Case cases[] = {
      {"to base 32: 0", [] { return Take(tarvek_int64_to_hexa32_str(0)); }, "0"},
      {"to base 32: 31", [] { return Take(tarvek_int64_to_hexa32_str(31)); }, "v"},
      {"to base 32: 32", [] { return Take(tarvek_int64_to_hexa32_str(32)); }, "10"},
      {"to base 32: -1", [] { return Take(tarvek_int64_to_hexa32_str(-1)); }, "1"},
      {"to base 32: max", [] { return Take(tarvek_int64_to_hexa32_str(kMax)); }, "7vvvvvvvvvvvv"},
      {"to base 32: min", [] { return Take(tarvek_int64_to_hexa32_str(kMin)); }, "8000000000000"},
      {"from base 32: 10", [] { return Num(tarvek_hexa32_str_to_int64("10")); }, "32"},
      {"from base 32: 0", [] { return Num(tarvek_hexa32_str_to_int64("0")); }, "0"},
      {"from base 32: V", [] { return Num(tarvek_hexa32_str_to_int64("V")); }, "0"},
      {"from base 32: x1v", [] { return Num(tarvek_hexa32_str_to_int64("x1v")); }, "63"},
      {"from base 32: empty", [] { return Num(tarvek_hexa32_str_to_int64("")); }, "0"},
      {"from base 32: none", [] { return Num(tarvek_hexa32_str_to_int64(nullptr)); }, "0"},
      {"from base 32: max", [] { return Num(tarvek_hexa32_str_to_int64("7vvvvvvvvvvvv")); },
       Num(kMax)},
      {"to hex: 255", [] { return Take(tarvek_int64_to_hexstr(255)); }, "00000000000000ff"},
      {"to hex: -1", [] { return Take(tarvek_int64_to_hexstr(-1)); }, "ffffffffffffffff"},
      {"from hex: 17 digits", [] { return Num(tarvek_hexstr_to_int64("10000000000000000")); }, "0"},
      {"from hex: leading zeros are not significant",
       [] { return Num(tarvek_hexstr_to_int64("0000ffffffffffffffff")); }, "-1"},
      {"from hex: no digits", [] { return Num(tarvek_hexstr_to_int64("zz")); }, "0"},
      {"from hex: blanks, 0x, stop", [] { return Num(tarvek_hexstr_to_int64(" \t0x1Fg2")); }, "31"},
      {"from hex: minus", [] { return Num(tarvek_hexstr_to_int64("-ff")); }, "-255"},
      {"header ticket: user-id", [] { return Take(tarvek_get_header_ticket("user-id")); },
       "HTTP_USER_ID"},
      {"header ticket: Client_IP", [] { return Take(tarvek_get_header_ticket("Client_IP")); },
       "HTTP_CLIENT_IP"},
      {"header ticket: empty", [] { return Take(tarvek_get_header_ticket("")); }, "<none>"},
      {"header ticket: none", [] { return Take(tarvek_get_header_ticket(nullptr)); }, "<none>"},
      {"str header keeps the first byte",
       [] {
         // A writable array, because the routine changes the caller's text in place and returns
         // nothing that is used here.
         char text[] = "ab-c-d";
         tarvek_str_header(text);
         return std::string(text);
       },
       "aB_C_D"},
      {"add prefix", [] { return Take(tarvek_add_prefix("id", "x-")); }, "x-id"},
      {"add prefix: none", [] { return Take(tarvek_add_prefix(nullptr, "x-")); }, "<none>"},
      {"starts with", [] { return Num(tarvek_starts_with("/api/v1", "/api")); }, "1"},
      {"starts with: empty prefix", [] { return Num(tarvek_starts_with("/api", "")); }, "1"},
      {"starts with: longer prefix", [] { return Num(tarvek_starts_with("/a", "/api")); }, "0"},
      {"starts with: none", [] { return Num(tarvek_starts_with(nullptr, "")); }, "0"},
      {"rtrim leaves a tab",
       [] {
         char text[] = "ab\t";
         return std::string(tarvek_util_rtrim(text));
       },
       "ab\t"},
      {"rtrim cuts blanks",
       [] {
         char text[] = " ab  ";
         tarvek_util_rtrim(text);
         // Reads the array and not the returned pointer, which shows that the cut is made in the
         // caller's buffer. The leading blank stays.
         return std::string(text);
       },
       " ab"},
      {"ltrim of white space only",
       [] {
         char text[] = " \t ";
         // Compares pointers, not contents: with nothing but white space the routine hands back
         // the start of the buffer.
         return std::string(tarvek_util_ltrim(text) == text ? "same" : "moved");
       },
       "same"},
      {"trim",
       [] {
         // Newline, tab and blanks go at both ends, while the blank between x and y stays.
         char text[] = "\n\t x y  ";
         return std::string(tarvek_util_trim(text));
       },
       "x y"},
      {"trim: none", [] { return std::string(tarvek_util_trim(nullptr) ? "text" : "none"); },
       "none"},
      {"str exists: empty entries skipped",
       [] {
         // The target has to be writable, since the routine may cut its trailing blanks.
         char target[] = "b";
         return Num(tarvek_str_exists("a,,b,", target));
       },
       "1"},
      {"str exists: absent",
       [] {
         char target[] = "/x";
         return Num(tarvek_str_exists("/a, /b", target));
       },
       "0"},
      {"str exists: none", [] { return Num(tarvek_str_exists(nullptr, nullptr)); }, "0"},
      {"crc-32 check value", [] { return Num(tarvek_hash("123456789")); },
       Num(static_cast<int32_t>(0xCBF43926u))},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// The list is read, never written, and nothing carries over from one call to the next; the
// target's trailing blanks are cut in the caller's text.
TEST_F(UtilText, StrExistsLeavesTheListAlone) {
  // Blanks stand on both sides of each entry, so a match needs them ignored in the list without
  // being cut there.
  const std::string list = "  /health  ,  /status  ";
  const std::string before = list;
  char status[] = "/status ";
  EXPECT_EQ(tarvek_str_exists(list.c_str(), status), 1);
  EXPECT_STREQ(status, "/status");
  // Looks for the first entry after the last one was matched; a scan position kept from the
  // previous call would miss it.
  char health[] = "/health";
  EXPECT_EQ(tarvek_str_exists(list.c_str(), health), 1);
  EXPECT_EQ(list, before);
}

}  // namespace
