/*
 * Checks how TaskHttpc and TaskSql move call figures from their meters into a counter pack. A
 * meter keeps two things, a window total and a table per host or database, and the tests show that
 * these are taken under different conditions. Calls are added to the meters first, then a window
 * runs both tasks on one new pack, which the test compares with the sums.
 */
#include "agent/counter/task_call_meters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/lang/pack/counter_pack1.h"
#include "tests/agent/counter/counter_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

// The tasks keep the addresses of the meters, so the meters are declared first and destroyed last.
struct CallMeters : testing::CounterTaskFixture {
  meter::MeterHTTPC httpc{{conf.Fn(), &clock}};
  meter::MeterSQL sql{{conf.Fn(), &clock}};
  TaskHttpc httpc_task{{Seams(), &httpc}};
  TaskSql sql_task{{Seams(), &sql}};

  std::shared_ptr<pack::CounterPack1> Window() {
    // Moving the clock on matters: a second call in the same millisecond would leave the tables
    // behind.
    clock.Advance(5'000);
    auto pack = pack::NewCounterPack1();
    httpc_task.Process(*pack);
    sql_task.Process(*pack);
    return pack;
  }
};

TEST(TaskCallMetersTest, CopiesTheWindowBucketsAndTheTablesInTableOrder) {
  CallMeters m;
  m.httpc.Add(7, 10, false);
  m.httpc.Add(7, 30, true);
  m.httpc.Add(-3, 5, false);
  m.sql.Add(11, 40, true);
  m.sql.AddFetch(11, 12, 6);

  auto pack = m.Window();
  EXPECT_EQ(pack->HttpcCount, 3);
  // Both hosts count here: 10 + 30 + 5 = 45, while host 7 alone has 40 below.
  EXPECT_EQ(pack->HttpcTime, 45);
  EXPECT_EQ(pack->HttpcError, 1);
  ASSERT_NE(pack->HttpcMeter, nullptr);
  // Keys come in the order they were added, not sorted.
  EXPECT_EQ(pack->HttpcMeter->KeyArray(), (std::vector<int32_t>{7, -3}));
  const auto host = pack->HttpcMeter->Get(7);
  EXPECT_EQ(host->Time, 40);
  EXPECT_EQ(host->Count, 2);
  EXPECT_EQ(host->Error, 1);

  EXPECT_EQ(pack->SqlCount, 1);
  EXPECT_EQ(pack->SqlTime, 40);
  EXPECT_EQ(pack->SqlError, 1);
  EXPECT_EQ(pack->SqlFetchCount, 12);
  EXPECT_EQ(pack->SqlFetchTime, 6);
  ASSERT_NE(pack->SqlMeter, nullptr);
  ASSERT_EQ(pack->SqlMeter->Size(), 1);
  EXPECT_EQ(pack->SqlMeter->Get(11)->Count, 1);
  EXPECT_EQ(pack->SqlMeter->Get(11)->Time, 40);
}

TEST(TaskCallMetersTest, QuietWindowsLeaveZerosAndNoMap) {
  CallMeters m;
  m.httpc.Add(7, 10, false);
  m.sql.Add(11, 10, false);
  // This window takes the two calls away; its pack is not looked at. The later ones must show a
  // null map, not an empty one.
  m.Window();
  for (int i = 0; i < 2; ++i) {
    auto pack = m.Window();
    EXPECT_EQ(pack->HttpcCount, 0);
    EXPECT_EQ(pack->HttpcTime, 0);
    EXPECT_EQ(pack->HttpcError, 0);
    EXPECT_EQ(pack->HttpcMeter, nullptr);
    EXPECT_EQ(pack->SqlCount, 0);
    EXPECT_EQ(pack->SqlMeter, nullptr);
  }
}

TEST(TaskCallMetersTest, AHundredOfTheTableReachThePackAndTheTableStartsEmpty) {
  CallMeters m;
  for (int32_t host = 1; host <= 150; ++host) m.httpc.Add(host, 1, false);
  for (int32_t db = 1; db <= 150; ++db) m.sql.Add(db, 1, false);
  auto pack = m.Window();
  ASSERT_NE(pack->HttpcMeter, nullptr);
  ASSERT_EQ(pack->HttpcMeter->Size(), 100);
  // Of keys 1 to 150 the table holds 44 to 150, which is 107. The pack takes the first 100 of
  // them, 44 to 143, and the last seven are dropped, since the table is empty afterwards.
  EXPECT_EQ(pack->HttpcMeter->GetFirstKey(), 44) << "the table kept the newest 107";
  EXPECT_EQ(pack->HttpcMeter->GetLastKey(), 143);
  ASSERT_NE(pack->SqlMeter, nullptr);
  EXPECT_EQ(pack->SqlMeter->Size(), 100);
  EXPECT_EQ(m.httpc.ResetStat()->Size(), 0);
  EXPECT_EQ(m.sql.ResetStat()->Size(), 0);
}

TEST(TaskCallMetersTest, ASecondCallInTheSameMillisecondTakesTheBucketButNotTheTable) {
  CallMeters m;
  m.Window();
  m.httpc.Add(7, 10, false);
  auto pack = pack::NewCounterPack1();
  m.httpc_task.Process(*pack);  // same millisecond as the window before
  EXPECT_EQ(pack->HttpcCount, 1);
  EXPECT_EQ(pack->HttpcMeter, nullptr);
  EXPECT_EQ(m.httpc.ResetStat()->Size(), 1) << "the table waits for the next window";
}

TEST(TaskCallMetersTest, PerKeyMetersOffLeaveTheTablesUntaken) {
  CallMeters m;
  m.httpc.Add(7, 10, false);
  m.sql.Add(11, 10, false);
  // The switches cover only the tables per key. The totals still reach the pack, and the entries
  // stay in the meters, where ResetStat finds them.
  m.conf.Set([](config::Config& c) {
    c.HttpcHostMeterEnabled = false;
    c.SqlDbcMeterEnabled = false;
  });
  auto pack = m.Window();
  EXPECT_EQ(pack->HttpcCount, 1);
  EXPECT_EQ(pack->SqlCount, 1);
  EXPECT_EQ(pack->HttpcMeter, nullptr);
  EXPECT_EQ(pack->SqlMeter, nullptr);
  EXPECT_EQ(m.httpc.ResetStat()->Size(), 1);
  EXPECT_EQ(m.sql.ResetStat()->Size(), 1);
}

}  // namespace
}  // namespace tarvek::agent::counter
