/*
 * Checks a table that keeps one transaction record per service hash: UpdateService and GetService
 * find or create records, and Send hands them over as one pack. The tests pin down when a new hash
 * is refused, when a changed bound takes effect and what a flush leaves behind. StatHarness
 * supplies the configuration and gathers packs and log lines, which TakeSent and TakeLogs hand out
 * and remove.
 */
#include "agent/stat/stat_tranx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lang/pack/stat_transaction_pack1.h"
#include "tests/agent/stat/stat_harness.h"

namespace tarvek::agent::stat {
namespace {

using testing::OfType;
using testing::StatHarness;

// Counts one transaction of the service; false when the table refused it.
bool Count(StatTranx& table, int32_t hash) {
  return table.UpdateService(hash, [](service::TransactionRec& r) { ++r.Count; });
}

TEST(StatTranxTest, ServicesBeyondTheMaximumAreRefusedAndZeroOrLessMeansNoBound) {
  struct Case {
    int32_t max;
    bool third_taken;
  };
  // With a maximum of 2, hashes 11 and 22 fill the table and 33 is refused; with 0 or -1 the same
  // 33 is taken.
  for (const Case c : {Case{2, false}, Case{0, true}, Case{-1, true}}) {
    SCOPED_TRACE(c.max);
    StatHarness h([&](config::Config& conf) { conf.StatTxMaxCount = c.max; });
    StatTranx table(h.Seams());
    const auto first = table.GetService(11);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Hash, 11);
    EXPECT_EQ(table.GetService(11), first);
    EXPECT_TRUE(Count(table, 22));
    EXPECT_EQ(Count(table, 33), c.third_taken);
    EXPECT_EQ(table.GetService(33) != nullptr, c.third_taken);
    EXPECT_TRUE(Count(table, 11));  // a held service keeps counting
    // The lookups of 11 counted nothing, only the one update did, and the pointer taken at the
    // start still shows it.
    EXPECT_EQ(first->Count, 1);
  }
}

TEST(StatTranxTest, RunAppliesStatTxMaxCountAtOnce) {
  StatHarness h;
  StatTranx table(h.Seams());
  for (int32_t s = 1; s <= 3; ++s) ASSERT_TRUE(Count(table, s));

  h.Change([](config::Config& c) { c.StatTxMaxCount = 3; });
  EXPECT_TRUE(Count(table, 4));  // read only by Run
  h.Change([](config::Config& c) { c.StatTxMaxCount = 2; });
  table.Run();
  // The table already holds four services, above the new bound of 2. Lowering the bound refuses
  // the new hash 5, while service 1 stays and keeps counting.
  EXPECT_FALSE(Count(table, 5));
  EXPECT_TRUE(Count(table, 1));
  h.Change([](config::Config& c) { c.StatTxMaxCount = 0; });
  table.Run();
  EXPECT_TRUE(Count(table, 5));
}

TEST(StatTranxTest, SendWritesOneVersionFourPackInTableOrderAndEmptiesTheTable) {
  StatHarness h([](config::Config& c) { c.MtraceSpecHash = -77; });
  StatTranx table(h.Seams());
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());  // empty: nothing

  for (int32_t s : {30, -5, 7}) {
    ASSERT_TRUE(table.UpdateService(s, [&](service::TransactionRec& r) {
      r.Count += 2;
      r.TimeSum += 100 * s;
      r.TimeMin = 3;
      r.TimeStd = 9;
      r.Profiled = s == 7;
    }));
  }
  table.Send(testing::k1005);
  const auto packs = OfType<pack::StatTransactionPack1>(h.TakeSent());
  ASSERT_EQ(packs.size(), 1u);
  const auto& p = *packs[0];
  EXPECT_EQ(p.header.Time, testing::k1005);
  EXPECT_EQ(p.Spec, -77);
  EXPECT_EQ(p.RecordCount, 3);
  const auto recs = p.GetRecords();
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 3u);
  // Insertion order, which differs from sorted order here, so a table that sorted its hashes would
  // fail.
  const int32_t order[] = {30, -5, 7};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*recs)[i]->Hash, order[i]);
    EXPECT_EQ((*recs)[i]->Count, 2);
    EXPECT_EQ((*recs)[i]->TimeSum, 100 * order[i]);
    EXPECT_EQ((*recs)[i]->TimeMin, 3);  // version 4 fields
    EXPECT_EQ((*recs)[i]->TimeStd, 9);
  }

  table.Send(testing::k1005 + 300000);
  EXPECT_TRUE(h.TakeSent().empty());
  // This lookup also creates a record for 30, so the table is no longer empty and the Clear below
  // has something to remove.
  EXPECT_EQ(table.GetService(30)->Count, 0);  // a new period's record

  table.Clear();
  table.Send(testing::k1005);
  EXPECT_TRUE(h.TakeSent().empty());
}

// Without a bound a period may hold more services than a pack carries: the first 32767 in table
// order go, and the drop of the others is logged once for the period with their number. A
// period at the bound drops nothing and logs nothing.
TEST(StatTranxTest, ServicesBeyondOnePackAreDroppedWithOneLogLine) {
  StatHarness h([](config::Config& c) { c.StatTxMaxCount = 0; });
  StatTranx table(h.Seams());
  // The first pass adds 32772 services, 5 too many. The second reuses the table, so any of those 5
  // left behind would push it over the limit and cause a log line.
  for (const int32_t services : {32767 + 5, 32767}) {
    SCOPED_TRACE(services);
    for (int32_t s = 1; s <= services; ++s) ASSERT_TRUE(Count(table, s));
    table.Send(testing::k1005);
    const auto packs = OfType<pack::StatTransactionPack1>(h.TakeSent());
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->RecordCount, 32767);
    const auto recs = packs[0]->GetRecords();
    ASSERT_EQ(recs->size(), 32767u);
    EXPECT_EQ(recs->back()->Hash, 32767);
    if (services > 32767) {
      EXPECT_EQ(h.TakeLogs(),
                std::vector<std::string>{"KX501|StatTranx.Send dropped 5 services beyond 32767"});
    } else {
      EXPECT_TRUE(h.TakeLogs().empty());
    }
  }
}

}  // namespace
}  // namespace tarvek::agent::stat
