// What the status meter counts beyond the window meters' part (window_meter_test.cc): the
// status classes.
#include "agent/meter/meter_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "agent/config/config.h"
#include "tests/agent/meter/meter_fixture.h"

namespace tarvek::agent::meter {
namespace {

// Checks that a status is counted in the class of its hundreds, 2xx, 4xx or 5xx, and that other
// statuses fall in no class. The tests add pairs of status and elapsed time, then take the class
// buckets with GetBucketReset and the per-status table with ResetStat. The two are swapped
// separately, so taking one leaves the other in place. The constructor turns the table on; one
// test turns it off to show that the classes do not depend on it.
class MeterStatusTest : public MeterFixture<MeterStatus> {
 protected:
  MeterStatusTest() { config_->TxStatusMeterEnabled = true; }
};

TEST_F(MeterStatusTest, StatusGoesIntoItsClass) {
  struct Case {
    int32_t status;
    int klass;  // 2, 4, 5, or 0 for none
  };
  // The cases sit on the class edges and outside them. The negative ones show that the sign
  // matters: -200 is not a 2xx.
  for (const Case& c :
       {Case{200, 2}, Case{299, 2}, Case{404, 4}, Case{500, 5}, Case{599, 5}, Case{302, 0},
        Case{199, 0}, Case{600, 0}, Case{0, 0}, Case{-200, 0}, Case{-500, 0}, Case{-50, 0}}) {
    SCOPED_TRACE(c.status);
    auto meter = Make();
    meter->Add(c.status, 10);

    const StatusClassBuckets buckets = meter->GetBucketReset();
    EXPECT_EQ(buckets.Bucket200.Count, c.klass == 2 ? 1 : 0);
    EXPECT_EQ(buckets.Bucket400.Count, c.klass == 4 ? 1 : 0);
    EXPECT_EQ(buckets.Bucket500.Count, c.klass == 5 ? 1 : 0);
    // Catches time being summed for a status that has no class.
    EXPECT_EQ(buckets.Bucket200.Time + buckets.Bucket400.Time + buckets.Bucket500.Time,
              c.klass != 0 ? 10 : 0);
  }
}

TEST_F(MeterStatusTest, MeterOffStillCountsTheClasses) {
  config_->TxStatusMeterEnabled = false;
  auto meter = Make();
  meter->Add(200, 10);
  meter->Add(503, 7);
  const StatusClassBuckets buckets = meter->GetBucketReset();
  EXPECT_EQ(buckets.Bucket200.Count, 1);
  EXPECT_EQ(buckets.Bucket500.Time, 7);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

TEST_F(MeterStatusTest, GetBucketResetHandsOverEachClassAndStartsAfresh) {
  auto meter = Make();
  meter->Add(200, 10);
  meter->Add(201, 20);
  meter->Add(404, 5);
  meter->Add(500, 1);
  meter->Add(502, 2);
  meter->Add(200, 30);

  const StatusClassBuckets taken = meter->GetBucketReset();
  EXPECT_EQ(taken.Bucket200.Count, 3);
  EXPECT_EQ(taken.Bucket200.Time, 60);
  EXPECT_EQ(taken.Bucket400.Count, 1);
  EXPECT_EQ(taken.Bucket400.Time, 5);
  EXPECT_EQ(taken.Bucket500.Count, 2);
  EXPECT_EQ(taken.Bucket500.Time, 3);
  const StatusClassBuckets next = meter->GetBucketReset();
  EXPECT_EQ(next.Bucket200.Count + next.Bucket400.Count + next.Bucket500.Count, 0);
  EXPECT_EQ(next.Bucket200.Time + next.Bucket400.Time + next.Bucket500.Time, 0);

  auto table = meter->ResetStat();
  // The bucket swaps above left the table alone. It holds 200, 201, 404, 500 and 502, with the two
  // adds of 200 merged into 10 + 30 = 40 ms.
  ASSERT_EQ(table->Size(), 5);
  EXPECT_EQ(table->Get(200)->Count, 2);
  EXPECT_EQ(table->Get(200)->Time, 40);
  EXPECT_EQ(table->Get(502)->Count, 1);
}

}  // namespace
}  // namespace tarvek::agent::meter
