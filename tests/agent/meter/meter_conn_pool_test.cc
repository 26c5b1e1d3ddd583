/*
 * Checks that the connection pool meter keeps the latest active and idle counts per pool id, and
 * that GetBucketReset, through which these tests read their results, also ends the window it
 * returns.
 */
#include "agent/meter/meter_conn_pool.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/config/config.h"
#include "tests/agent/meter/meter_fixture.h"

namespace tarvek::agent::meter {
namespace {

using MeterConnPoolTest = MeterFixture<MeterConnPool>;

TEST_F(MeterConnPoolTest, TheLastReportOfAPoolInAWindowStands) {
  auto meter = Make();
  meter->AddDBConnPool(3, 10, 2);
  meter->AddDBConnPool(-4, 1, 6);  // negative ids are pools like any other
  meter->AddDBConnPool(3, 7, 5);

  // One call takes both maps together; a second call would return the window that this one opened.
  auto bucket = meter->GetBucketReset();
  EXPECT_EQ(bucket->GetActiveMap().Size(), 2);
  EXPECT_EQ(bucket->GetIdleMap().Size(), 2);
  EXPECT_EQ(bucket->GetActiveMap().Get(3), 7);
  EXPECT_EQ(bucket->GetIdleMap().Get(3), 5);
  EXPECT_EQ(bucket->GetActiveMap().Get(-4), 1);
  EXPECT_EQ(bucket->GetIdleMap().Get(-4), 6);
}

TEST_F(MeterConnPoolTest, GetBucketResetHandsOverTheBucketAndInstallsAnEmptyOne) {
  auto meter = Make();
  meter->AddDBConnPool(3, 10, 2);
  auto taken = meter->GetBucketReset();
  meter->AddDBConnPool(3, 1, 1);  // lands in the new bucket only
  meter->AddDBConnPool(9, 4, 4);
  EXPECT_EQ(taken->GetActiveMap().Size(), 1);
  EXPECT_EQ(taken->GetActiveMap().Get(3), 10);
  EXPECT_EQ(taken->GetIdleMap().Get(3), 2);

  auto next = meter->GetBucketReset();
  EXPECT_EQ(next->GetActiveMap().Get(3), 1);
  EXPECT_EQ(next->GetActiveMap().Size(), 2);
  // The window was taken by the call before and nothing was reported since, so this one is empty.
  EXPECT_TRUE(meter->GetBucketReset()->GetActiveMap().IsEmpty());

  meter->AddDBConnPool(3, 1, 1);
  meter->Clear();
  auto cleared = meter->GetBucketReset();
  EXPECT_TRUE(cleared->GetActiveMap().IsEmpty());
  EXPECT_TRUE(cleared->GetIdleMap().IsEmpty());
}

}  // namespace
}  // namespace tarvek::agent::meter
