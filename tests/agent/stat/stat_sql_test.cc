/*
 * Feeds StatSql with statement times and fetches and checks the records its Send produces.
 * AddSqlTime and AddFetch meet in one record per pair of Dbc and Sql; Send hands all records over
 * in one pack and leaves the table empty, even when sending fails. The limit comes from the
 * configuration and a later change counts only after Run. Tests call Send first and then
 * SentRecords, which drains the harness.
 */
#include "agent/stat/stat_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/lang/pack/stat_sql_pack.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::OfType;
using testing::StatHarness;

std::vector<std::shared_ptr<service::SqlRec>> SentRecords(StatHarness& h) {
  const auto packs = OfType<pack::StatSqlPack>(h.TakeSent());
  // ADD_FAILURE with an empty result, because gtest's ASSERT macros need a function that returns
  // void.
  if (packs.size() != 1) {
    ADD_FAILURE() << packs.size() << " packs";
    return {};
  }
  EXPECT_EQ(packs[0]->header.Time, testing::k1005);
  return packs[0]->GetRecords();
}

TEST(StatSqlTest, OneRecordPerPairWithSumsMinimumMaximumAndTheLastService) {
  StatHarness h;
  StatSql table(h.Seams());
  table.AddSqlTime(1, 10, 0, 40, true);  // SQL hash 0: nothing
  // Both entry points ignore a SQL hash of 0, so the table stays empty and Send produces no pack
  // at all.
  table.AddFetch(10, 0, 5, 5);
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());

  table.AddSqlTime(1, 10, 100, 40, false);
  table.AddSqlTime(1, -1, -2, 3, true);
  // Another service with the same pair: it joins the record above instead of opening a new one.
  table.AddSqlTime(2, -1, -2, 4, false);
  table.AddFetch(-1, -2, 7, 0);
  table.AddFetch(-1, -2, 3, 25);
  table.Send(testing::k1005);
  const auto recs = SentRecords(h);
  ASSERT_EQ(recs.size(), 2u);

  const service::SqlRec& a = *recs[0];
  EXPECT_EQ(a.Dbc, 10);
  EXPECT_EQ(a.Sql, 100);
  EXPECT_EQ(a.CountTotal, 1);
  EXPECT_EQ(a.CountError, 0);
  EXPECT_EQ(a.TimeMin, 40);
  EXPECT_EQ(a.TimeMax, 40);
  EXPECT_EQ(a.TimeSum, 40);
  EXPECT_EQ(a.TimeStd, 1600);
  EXPECT_EQ(a.Service, 1);

  const service::SqlRec& b = *recs[1];
  EXPECT_EQ(b.Dbc, -1);
  EXPECT_EQ(b.Sql, -2);
  EXPECT_EQ(b.CountTotal, 2);
  EXPECT_EQ(b.CountError, 1);
  EXPECT_EQ(b.TimeMin, 3);
  EXPECT_EQ(b.TimeMax, 4);
  EXPECT_EQ(b.TimeSum, 7);
  // 3 * 3 + 4 * 4 = 25. The fetch time below is also 25, but from 0 + 25; fetches do not enter the
  // statement times.
  EXPECT_EQ(b.TimeStd, 25);
  EXPECT_EQ(b.Service, 2);  // the last caller's
  EXPECT_EQ(b.FetchCount, 10);
  EXPECT_EQ(b.FetchTime, 25);
}

TEST(StatSqlTest, AFullTableRefusesNewPairsUntilTheFlush) {
  StatHarness h([](config::Config& c) { c.StatSqlMaxCount = 2; });
  StatSql table(h.Seams());
  table.AddSqlTime(1, 1, 1, 5, false);
  table.AddSqlTime(1, 1, 2, 5, false);
  table.AddSqlTime(1, 1, 3, 5, false);  // third pair: refused
  table.AddFetch(1, 3, 9, 9);           // also for fetches
  table.AddSqlTime(1, 1, 1, 5, false);
  table.AddSqlTime(1, 1, 2, 5, false);
  table.Send(testing::k1005);
  auto recs = SentRecords(h);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->CountTotal, 2);
  EXPECT_EQ(recs[1]->CountTotal, 2);

  // After the flush the first two pairs to arrive are taken.
  table.AddSqlTime(1, 1, 3, 5, false);
  // Pair 3 holds the first place, this one takes the second, and the next is refused although it
  // was held before the flush.
  table.AddSqlTime(1, 1, 1, 5, false);
  table.AddSqlTime(1, 1, 2, 5, false);
  table.Send(testing::k1005);
  recs = SentRecords(h);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->Sql, 3);
  EXPECT_EQ(recs[1]->Sql, 1);

  // A maximum of 0 or less bounds nothing.
  for (int32_t max : {0, -3}) {
    h.Change([&](config::Config& c) { c.StatSqlMaxCount = max; });
    // The table goes on using the limit it last read, so without this call the old maximum of 2
    // would still apply.
    table.Run();
    for (int32_t s = 1; s <= 5; ++s) table.AddSqlTime(1, 1, s, 5, false);
    table.Send(testing::k1005);
    EXPECT_EQ(SentRecords(h).size(), 5u);
  }
}

TEST(StatSqlTest, ExtremeElapsedTimesWrapTheSums) {
  StatHarness h;
  StatSql table(h.Seams());
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  table.AddSqlTime(1, 1, 1, kMin, false);
  table.AddSqlTime(1, 1, 1, kMin, false);  // 2 x 2^62 of squares: wraps to -2^63
  table.AddSqlTime(1, 1, 2, std::numeric_limits<int32_t>::max(), false);
  table.Send(testing::k1005);
  const auto recs = SentRecords(h);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->TimeStd, std::numeric_limits<int64_t>::min());
  // The plain sum is -2^32, which fits in 64 bits; only the squares wrap.
  EXPECT_EQ(recs[0]->TimeSum, 2 * int64_t{kMin});
  EXPECT_EQ(recs[0]->TimeMin, kMin);
  // The maximum starts from 0, so elapsed times that are all negative leave it there. The minimum
  // has no such floor, as the second record shows with its smallest time at the 32-bit maximum.
  EXPECT_EQ(recs[0]->TimeMax, 0);
  EXPECT_EQ(recs[1]->TimeMin, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(recs[1]->TimeMax, std::numeric_limits<int32_t>::max());
}

TEST(StatSqlTest, ASendFaultIsLoggedAndThePeriodIsDropped) {
  StatHarness h;
  StatSql table(h.Seams());
  h.OnSend([](const pack::Pack&) { throw std::runtime_error("link down"); });
  table.AddSqlTime(1, 1, 1, 5, false);
  table.Send(testing::k1005);
  EXPECT_EQ(h.TakeLogs(), std::vector<std::string>{"KX532|StatSql.Send Errorlink down"});
  h.OnSend(nullptr);
  // The link works again, yet nothing goes out: the failed Send had already emptied the table and
  // kept nothing for a retry.
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());
}

}  // namespace
}  // namespace tarvek::agent::stat
