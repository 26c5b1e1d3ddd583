// The numbers the trace headers carry: the project code read from the access key, compared with
// the agent's own reading, and the number texts, compared with the agent's own writing (another
// agent reads them).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/lang/license/license.h"
#include "common/base/fault.h"
#include "common/io/data_output_x.h"
#include "common/util/hexa32/hexa32.h"
#include "php.h"
#include "tarvek_mtrace.h"
#include "util_request_scope.h"

namespace tarvek::testing {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The agent's project code of `key`, or none when the agent refuses the key.
std::optional<int64_t> AgentPcode(const std::string& key) {
  try {
    return agent::license::Parse(key).pcode;
  } catch (const Fault&) {
    return std::nullopt;
  }
}

// A key as the agent's writer makes one: the tagged project code and the secret, padded to whole
// 8-byte pieces, each piece as its number text.
std::string MakeKey(int64_t pcode, size_t secret_size) {
  io::DataOutputX out;
  out.WriteDecimal(pcode);
  out.WriteBlob(Bytes(secret_size, 0x5a));
  Bytes buf = out.ToByteArray();
  buf.resize((buf.size() + 7) / 8 * 8, 0);
  std::string key;
  for (size_t at = 0; at < buf.size(); at += 8) {
    uint64_t piece = 0;
    for (size_t i = 0; i < 8; ++i) piece = (piece << 8) | buf[at + i];
    if (!key.empty()) key += "-";
    key += hexa32::ToString32(static_cast<int64_t>(piece));
  }
  return key;
}

TEST(ProjectCode, KeysOfEveryTagTheAgentWrites) {
  // One code per tag (0, 1, 2, 3, 4, 5, 8), both signs where the tag has room for them.
  const int64_t codes[] = {0,
                           -5,
                           100,
                           -300,
                           30000,
                           -70000,
                           100000,
                           2147483647,
                           -2147483648LL,
                           int64_t{1} << 35,
                           -(int64_t{1} << 35),
                           int64_t{1} << 50,
                           kMin,
                           kMax};
  for (int64_t code : codes) {
    for (size_t secret : {size_t{0}, size_t{16}, size_t{300}}) {
      const std::string key = MakeKey(code, secret);
      SCOPED_TRACE(key);
      ASSERT_EQ(AgentPcode(key), code);
      EXPECT_EQ(tarvek_get_pcode(key.c_str()), code);
    }
  }
}

TEST(ProjectCode, EqualsTheAgentsReadingOrZero) {
  const std::string e2e = "x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000";
  const std::string tag8 = MakeKey(int64_t{1} << 50, 16);
  const std::vector<std::string> keys = {
      e2e,
      // The same pieces in decimal and with upper-case digits.
      std::to_string(hexa32::ToLong32("x416i400020g3")) + "-" +
          std::to_string(hexa32::ToLong32("x81860s40i2gb")),
      "x416I400020G3-X81860s40i2gb",
      // A tag-8 code in one piece: its eighth byte lies past the end, and no secret follows.
      tag8.substr(0, tag8.find('-')),
      // The secret's length runs past the end of the key.
      MakeKey(77, 300).substr(0, MakeKey(77, 300).rfind('-')),
      // Pieces that do not read, or pass the 64-bit range, count as 0.
      "x" + std::string(14, 'v') + "-x1",
      "99999999999999999999-x1",
      "+-",
      "---",
      "not a key",
      "",
      "z8000000000000-z8000000000000",
      "x1-x2-x3",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(tarvek_get_pcode(key.c_str()), AgentPcode(key).value_or(0));
  }
  EXPECT_NE(tarvek_get_pcode(e2e.c_str()), 0);
  EXPECT_EQ(AgentPcode(tag8.substr(0, tag8.find('-'))), std::nullopt);
  EXPECT_EQ(tarvek_get_pcode(nullptr), 0);
}

class NumberTexts : public RequestScopeTest {};

TEST_F(NumberTexts, WrittenAsTheAgentWritesThemAndReadBack) {
  for (int64_t value : {int64_t{0}, int64_t{5}, int64_t{9}, int64_t{10}, int64_t{31}, int64_t{32},
                        int64_t{-1}, int64_t{-32}, int64_t{1234567890123}, kMax, kMin}) {
    SCOPED_TRACE(value);
    char* text = tarvek_mtrace_hexa32_str(value);
    EXPECT_EQ(text, hexa32::ToString32(value));
    EXPECT_EQ(tarvek_mtrace_int64(text), value);
    efree(text);
  }
  struct Read {
    const char* text;
    int64_t value;
  };
  for (const Read& r : {Read{"xa", 10}, Read{"a", 10}, Read{"z1", -1}, Read{"", 0}, Read{"x", 0},
                        Read{"7", 7}, Read{"x1w", 32}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(tarvek_mtrace_int64(r.text), r.value);
  }
  EXPECT_EQ(tarvek_mtrace_int64(nullptr), 0);
}

}  // namespace
}  // namespace tarvek::testing
