/*
 * Checks the key type HTTPC and the table StatHttpc that groups calls by it. Calls with equal URL,
 * host and port add to one record, Send passes the records on as one pack and empties the table,
 * and a full table refuses new keys.
 */
#include "agent/stat/stat_httpc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/lang/pack/stat_httpc_pack.h"
#include "common/lang/ref/i3.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::OfType;
using testing::StatHarness;

TEST(StatHttpcTest, KeyHashAndEquality) {
  struct Case {
    int32_t url, host, port;
    uint64_t hash;
  };
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The four values fit h = 31 * h + v in 64 bits, starting at 1 and taking host, port, then URL.
  // For (1, 2, 3): 31 + 2 = 33, 31 * 33 + 3 = 1026, 31 * 1026 + 1 = 31807. The kMin case goes
  // below zero and wraps modulo 2^64.
  for (const Case c : {
           Case{1, 2, 3, 31807},
           Case{-1, -1, -1, 28798},  // sign-extended
           Case{7, kMin, 65535, 18446742009979827271u},
           Case{kMax, kMax, kMax, 2132451291262},
       }) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(HTTPC(c.url, c.host, c.port).Hash(), c.hash);
  }

  const HTTPC key(1, 2, 3);
  EXPECT_TRUE(key.Equals(key));
  EXPECT_TRUE(key.Equals(HTTPC(1, 2, 3)));
  EXPECT_FALSE(key.Equals(HTTPC(1, 2, 4)));
  EXPECT_FALSE(key.Equals(HTTPC(0, 2, 3)));
  EXPECT_FALSE(key.Equals(ref::I3(1, 2, 3)));  // another kind of key
}

TEST(StatHttpcTest, OneRecordPerKeyUpToTheMaximum) {
  StatHarness h([](config::Config& c) { c.StatHttpcMaxCount = 2; });
  StatHttpc table(h.Seams());
  // Were this call counted, it would fill one of the two places and the port 443 key would be
  // refused.
  table.AddHttpcTime(1, 0, 5, 80, 10, true);  // URL hash 0: nothing
  table.AddHttpcTime(1, 100, 5, 80, 10, true);
  // The service is not part of the key: this joins the record above and replaces its service.
  table.AddHttpcTime(2, 100, 5, 80, 3, false);
  table.AddHttpcTime(1, 100, 5, 443, 4, false);
  table.AddHttpcTime(1, 101, 5, 80, 4, false);  // third key: refused
  table.Send(testing::k1005);

  const auto packs = OfType<pack::StatHttpcPack>(h.TakeSent());
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->header.Time, testing::k1005);
  const auto recs = packs[0]->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  const service::HttpcRec& a = *recs[0];
  EXPECT_EQ(a.Url, 100);
  EXPECT_EQ(a.Host, 5);
  EXPECT_EQ(a.Port, 80);
  EXPECT_EQ(a.CountTotal, 2);
  EXPECT_EQ(a.CountError, 1);
  EXPECT_EQ(a.TimeSum, 13);
  // A sum of squares, not a deviation: 10 * 10 + 3 * 3 = 109.
  EXPECT_EQ(a.TimeStd, 109);
  EXPECT_EQ(a.TimeMin, 3);
  EXPECT_EQ(a.TimeMax, 10);
  EXPECT_EQ(a.Service, 2);
  EXPECT_EQ(recs[1]->Port, 443);
  EXPECT_EQ(recs[1]->TimeMin, 4);

  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());

  // Send catches the exception and logs its text directly after the word Error, with no separator.
  h.OnSend([](const pack::Pack&) { throw std::runtime_error("full"); });
  table.AddHttpcTime(1, 100, 5, 80, 10, true);
  table.Send(testing::k1005);
  EXPECT_EQ(h.TakeLogs(), std::vector<std::string>{"KX522|StatHttpc.Send Errorfull"});
}

}  // namespace
}  // namespace tarvek::agent::stat
