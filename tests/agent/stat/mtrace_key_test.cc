#include "agent/stat/mtrace_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/stat/stat_tranx_mt_caller.h"
#include "common/lang/ref/i2.h"
#include "tests/agent/stat/stat_two_key_fixture.h"

namespace tarvek::agent::stat {
namespace {

using testing::Capture;
using ::testing::IsEmpty;
using testing::View;

// The hash, worked by hand:
//   (0x100000002, 4, 5, 6, 7): low 32 bits of 0x100000002 ^ 0x1 = 3; 3x31+4 = 97; 97x31+5 = 3012;
//     3012x31+6 = 93378; 93378x31+7 = 2894725; + 28629151 = 31523876.
//   (INT64_MIN, 0, 0, 0, 0): low 32 bits of 0x8000000000000000 ^ 0x80000000 = 0x80000000 =
//     -2^31; -2^31 x 31 = -2^36 + 2^31, which is -2^31 modulo 2^32, four times; -2147483648 +
//     28629151 = -2118854497, sign-extended.
//   (0x123456789ABCDEF0, 1, -1, 100, INT32_MAX): 0x9ABCDEF0 ^ 0x12345678 = 0x88888888 =
//     -2004318072; then h x 31 + v modulo 2^32 for v = 1, -1, 100, INT32_MAX gives -2004318087,
//     -2004318554, -2004332930, 142704961; + 28629151 = 171334112.
TEST(MtraceKeyTest, HashInWrappingThirtyTwoBitArithmetic) {
  struct Case {
    MtraceKEY key;
    int64_t hash;
  };
  const std::vector<Case> cases = {
      {MtraceKEY(0x1'0000'0002, 4, 5, 6, 7), 31523876},
      {MtraceKEY(std::numeric_limits<int64_t>::min(), 0, 0, 0, 0), -2118854497},
      {MtraceKEY(0x1234'5678'9ABC'DEF0, 1, -1, 100, std::numeric_limits<int32_t>::max()),
       171334112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.ToString());
    EXPECT_EQ(c.key.Hash(), static_cast<uint64_t>(c.hash));
    EXPECT_EQ(c.key.Hash(), static_cast<uint64_t>(c.hash));  // cached
    EXPECT_EQ(MtraceKEY(c.key).Hash(), static_cast<uint64_t>(c.hash));
  }
}

// A key whose hash comes out 0 is computed again every time and still gives 0.
TEST(MtraceKeyTest, ZeroHashIsRecomputed) {
  // Before Url is added h is 3 x 31^4; Url brings it to -28629151, so the sum is 0.
  const int32_t before_url = static_cast<int32_t>(uint32_t{3} * 31 * 31 * 31 * 31);
  const MtraceKEY key(3, 0, 0, 0, -28629151 - before_url);
  EXPECT_EQ(key.Hash(), 0u);
  EXPECT_EQ(key.Hash(), 0u);
}

TEST(MtraceKeyTest, EqualityOfAllFiveFields) {
  const MtraceKEY a(1, 2, 3, 4, 5);
  EXPECT_TRUE(a.Equals(a));
  EXPECT_TRUE(a.Equals(MtraceKEY(1, 2, 3, 4, 5)));
  EXPECT_FALSE(a.Equals(MtraceKEY(1 + (int64_t{1} << 32), 2, 3, 4, 5)));
  EXPECT_FALSE(a.Equals(MtraceKEY(1, 2, 3, 4, 6)));
  EXPECT_FALSE(a.Equals(MtraceKEY(1, 2, 4, 3, 5)));
  EXPECT_FALSE(a.Equals(ref::I2(1, 2)));
  EXPECT_EQ(a.ToString(), "[1, 2, 3, 4, 5]");
}

// Keys with equal fields made separately are one key of the caller table; "spec" repeats the
// CRC-32 of mtrace_spec on every row, 0 (and no text registered) when it is empty.
TEST(MtraceKeyTest, CallerTableRowsAndSpec) {
  for (const std::string spec : {"", "a_b"}) {
    SCOPED_TRACE(spec);
    Capture cap([&](config::Config& c) { c.MtraceSpec = spec; });
    StatTranxMtCaller table(cap.Seams());
    for (int i = 0; i < 3; ++i) {
      table.UpdateService(MtraceKEY(77, 3, 11, 12, 13),
                          [](service::TimeCount& c) { c.Add(10, false); });
    }
    table.GetService(MtraceKEY(77, 3, 11, 12, 14))->Add(1, true);
    table.Send(1000);
    ASSERT_EQ(cap.Sent().size(), 1u);
    const int32_t hash = spec.empty() ? 0 : 684407274;  // CRC-32 of "a_b"
    EXPECT_EQ(View(cap.Sent()[0]).rows,
              (std::vector<std::vector<int64_t>>{{77, 3, 11, 12, hash, 13, 3, 0, 30},
                                                 {77, 3, 11, 12, hash, 14, 1, 1, 1}}));
    if (spec.empty()) {
      EXPECT_THAT(cap.Texts(), IsEmpty());
    } else {
      ASSERT_EQ(cap.Texts().size(), 1u);
      EXPECT_EQ(cap.Texts()[0], (testing::HashText{53, hash, "a_b"}));
    }
  }
}

}  // namespace
}  // namespace tarvek::agent::stat
