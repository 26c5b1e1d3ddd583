// The packets outside a transaction's steps: active-stack sample and replies (39 to 42), the
// parameter reply (30), configuration lines (230) and the relayed pack (244).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "common/util/dateutil/date_util.h"
#include "tests/common/lang/pack/udp/udp_test_fill.h"

namespace tarvek::pack::udp {
namespace {

using ::testing::ElementsAre;
using udptest::WriteBody;

// A body of one text.
Bytes TextBody(const std::string& text) {
  io::DataOutputX out;
  out.WriteTextShortLength(text);
  return out.ToByteArray();
}

// Goes through ToPack, so the returned pack has been processed as well as read, and the fields
// derived from the text can be checked. The version stays at 50100 for all the replies read this
// way.
template <typename Kind>
UdpPackPtr Read(const std::string& data) {
  return ToPack(Kind::kPackType, 50100, TextBody(data));
}

// The text is cut at a comma followed by a blank, so a bare comma stays inside its part: "s,t" is
// one part, and the fourth part is dropped. Two parts are too few and end in a Fault, while an id
// that is no number, "x12", reads as 0 and keeps the stack.
TEST(UdpActiveReplyTest, ActiveStackReplySplitsAtCommaBlank) {
  EXPECT_THROW(Read<UdpActiveStackPack>("a, 12"), Fault);
  auto p = Read<UdpActiveStackPack>("a, x12, stack text");
  EXPECT_EQ(dynamic_cast<UdpActiveStackPack&>(*p).TxId, 0);
  EXPECT_EQ(dynamic_cast<UdpActiveStackPack&>(*p).Stack, "stack text");
  // The lowest int64 shows that the sign and the full range of the id survive parsing.
  p = Read<UdpActiveStackPack>("a, -9223372036854775808, s,t, ignored");
  EXPECT_EQ(dynamic_cast<UdpActiveStackPack&>(*p).TxId, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(dynamic_cast<UdpActiveStackPack&>(*p).Stack, "s,t");
}

// Anything but five parts leaves the counts empty without a Fault, while a bad part inside five
// reads as 0 and keeps its place. Counts are 16 bits wide and wrap: 70000 - 65536 = 4464.
// 2147483648, one above the int32 maximum, ends as 0.
TEST(UdpActiveReplyTest, ActiveStatsNeedFiveParts) {
  const struct {
    const char* data;
    std::vector<int16_t> stats;
  } cases[] = {{"1,2,3,4", {}},
               {"1,2,3,4,5,6", {}},
               {"1,,3,4,5", {1, 0, 3, 4, 5}},
               {"70000,-1,x,+2,2147483648", {4464, -1, 0, 2, 0}}};
  for (const auto& c : cases) {
    auto p = Read<UdpActiveStatsPack>(c.data);
    EXPECT_EQ(dynamic_cast<UdpActiveStatsPack&>(*p).ActiveStats, c.stats) << c.data;
  }
  auto p = Read<UdpActiveStatsPack>("1,2,3,4,5");
  EXPECT_NE(p->ToString().find(",data=1,2,3,4,5,active_stats=[1 2 3 4 5]"), std::string::npos);
  // The writer writes the counts, not the text read.
  auto& stats = dynamic_cast<UdpActiveStatsPack&>(*p);
  stats.ActiveStats = {9, 8, 7, 6, 5};
  EXPECT_EQ(WriteBody(stats), TextBody("9,8,7,6,5"));
}

// Commas separate entries and bars separate the four fields of one. Here 10|... is whole,
// bad|entry has two fields and is passed over, and 20|... then replaces the first.
TEST(UdpActiveReplyTest, DbPoolReplyKeepsTheLastWholeEntry) {
  auto p = Read<UdpDBConPoolPack>("10|jdbc:a|1|2,bad|entry,20|mysql://u:pw@b/db|99999999999|x");
  const auto& pool = dynamic_cast<UdpDBConPoolPack&>(*p);
  EXPECT_EQ(pool.Pid, 20);
  // The pack has a Pid of its own beside the one in the prefix fields. An entry sets the former
  // only, so code that reads Pid must know through which type it does so.
  EXPECT_EQ(pool.AbstractPack::Pid, 0);
  EXPECT_EQ(pool.Url, "mysql://u:#@b/db");
  // A count beyond int32 is held at the maximum here, unlike the wrapping counts of the active
  // stats; a count that is no number becomes 0.
  EXPECT_EQ(pool.ActCnt, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(pool.InactCnt, 0);
  // The text that was read still had the password, so the printed form has to be checked apart
  // from Url.
  EXPECT_EQ(pool.ToString().find("pw@"), std::string::npos);
  p = Read<UdpDBConPoolPack>("1|u|-3000000000|2|extra");
  EXPECT_EQ(dynamic_cast<UdpDBConPoolPack&>(*p).Pid, 0);  // five fields: skipped
}

// Unlike the replies, a sample writes the prefix fields before its stack. The object is made
// directly, so Ver must be set by hand to choose the layout; 10110 is past 10109, where Index
// starts to be carried.
TEST(UdpActiveReplyTest, StackSampleCarriesThePrefix) {
  UdpActiveStackPack1 p;
  p.Ver = 10110;
  p.Txid = 42;
  p.Index = 2;
  p.Stack = "#0 a.php(1)";
  auto q = ToPack(kTypeActiveStack1, 10110, WriteBody(p));
  const auto& s = dynamic_cast<UdpActiveStackPack1&>(*q);
  EXPECT_EQ(s.Txid, 42);
  EXPECT_EQ(s.Index, 2);
  EXPECT_EQ(s.Stack, "#0 a.php(1)");
}

// Id and response arrive as texts and become numbers in ParamPack: "17" gives 17, and "x" gives 0
// rather than a Fault.
TEST(UdpParamReplyTest, ProcessBuildsTheParamPack) {
  UdpTxParamPack p;
  p.ParamId = "17";
  p.ParamResponse = "x";
  p.Data = "a, b,c, , d";
  // Two clock readings enclose the time the new pack is stamped with, so the check holds however
  // long the test runs.
  const int64_t before = dateutil::Now();
  auto q = ToPack(kTypeTxParam, 10110, WriteBody(p));
  const auto& r = dynamic_cast<UdpTxParamPack&>(*q);
  ASSERT_NE(r.ParamPack, nullptr);
  EXPECT_EQ(r.ParamPack->Id, 17);
  EXPECT_EQ(r.ParamPack->Response, 0);
  EXPECT_GE(r.ParamPack->GetTime(), before);
  EXPECT_LE(r.ParamPack->GetTime(), dateutil::Now());
  // The same comma-blank cut as in the stack reply: "b,c" stays whole, and the empty part between
  // two separators is kept.
  EXPECT_THAT(r.DataParts, ElementsAre("a", "b,c", "", "d"));
  EXPECT_NE(r.ToString().find(",id=17,resp=x,data=a, b,c, , d"), std::string::npos);
}

// A line is cut at its first equals sign, and blanks around the key are kept. Lines without an
// equals sign are skipped, a later line replaces an earlier one with the same key (a ends as 3),
// and the last line needs no line feed.
TEST(UdpConfigTest, LinesBecomeKeysAndValues) {
  auto p = Read<UdpConfigPack>("a=1=2\r\n b =x\nno equals\n\na=3\nlast=end");
  const auto& c = dynamic_cast<UdpConfigPack&>(*p);
  EXPECT_EQ(c.MapData, (ConfigMap{{"a", "3"}, {" b ", "x"}, {"last", "end"}}));
  // Without a line feed after it, the carriage return belongs to the value, as does the second
  // equals sign.
  auto q = Read<UdpConfigPack>("k=v=w\r");
  EXPECT_EQ(dynamic_cast<UdpConfigPack&>(*q).MapData, (ConfigMap{{"k", "v=w\r"}}));

  UdpConfigPack set;
  // Set builds Data from the map in key order and ends each line with a line feed, so an empty map
  // gives an empty text.
  set.Set({});
  EXPECT_EQ(set.Data, "");
  set.Set({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(set.Data, "a=1\nb=2\n");
  EXPECT_EQ(set.ToString(), "UdpConfigPack,data=a=1\nb=2\n");
}

TEST(UdpRelayTest, ReadsLenRawBytes) {
  // Len 0 in a fresh object: an empty relay.
  auto empty = ToPack(kTypeRelay, 1, Bytes{1, 2, 3});
  EXPECT_TRUE(dynamic_cast<UdpRelayPack&>(*empty).Data.empty());

  UdpRelayPack r;
  // The length is not part of the body, so it must be set before Read. With 3, the fourth byte
  // stays in the input, and writing gives back the bare bytes with no length before them.
  r.Len = 3;
  const Bytes body = {7, 8, 9, 10};
  io::DataInputX in(body);
  r.Read(in);
  EXPECT_EQ(r.Data, (Bytes{7, 8, 9}));
  EXPECT_EQ(WriteBody(r), (Bytes{7, 8, 9}));
  EXPECT_NE(r.ToString().find(",relay Type=0,len=3"), std::string::npos);

  // A Len greater than the four bytes at hand is refused, and so is a negative one.
  UdpRelayPack too_long;
  too_long.Len = 1 << 30;
  io::DataInputX short_in(body);
  EXPECT_THROW(too_long.Read(short_in), Fault);
  too_long.Len = -1;
  EXPECT_THROW(too_long.Read(short_in), Fault);
}

}  // namespace
}  // namespace tarvek::pack::udp
