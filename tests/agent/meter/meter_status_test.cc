#include "agent/meter/meter_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "agent/config/config.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {
namespace {

class MeterStatusTest : public ::testing::Test {
 protected:
  MeterStatusTest() { config_->TxStatusMeterEnabled = true; }

  std::unique_ptr<MeterStatus> Make() {
    return std::make_unique<MeterStatus>(
        MeterOptions{[this] { return std::shared_ptr<const config::Config>(config_); }, &clock_});
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  dateutil::ManualClock clock_{1'700'000'000'000};
};

TEST_F(MeterStatusTest, StatusGoesIntoItsClassAndTheStatusTable) {
  struct Case {
    int32_t status;
    int klass;  // 2, 4, 5, or 0 for none
    bool in_table;
  };
  for (const Case& c :
       {Case{200, 2, true}, Case{299, 2, true}, Case{404, 4, true}, Case{500, 5, true},
        Case{599, 5, true}, Case{302, 0, true}, Case{199, 0, true}, Case{600, 0, true},
        Case{0, 0, false}, Case{-200, 0, true}, Case{-500, 0, true}, Case{-50, 0, true}}) {
    SCOPED_TRACE(c.status);
    auto meter = Make();
    meter->Add(c.status, 10);

    const StatusClassBuckets buckets = meter->GetBucketReset();
    EXPECT_EQ(buckets.Bucket200.Count, c.klass == 2 ? 1 : 0);
    EXPECT_EQ(buckets.Bucket400.Count, c.klass == 4 ? 1 : 0);
    EXPECT_EQ(buckets.Bucket500.Count, c.klass == 5 ? 1 : 0);
    EXPECT_EQ(buckets.Bucket200.Time + buckets.Bucket400.Time + buckets.Bucket500.Time,
              c.klass != 0 ? 10 : 0);

    auto stat = meter->ResetStat();
    ASSERT_EQ(stat->Size(), c.in_table ? 1 : 0);
    if (!c.in_table) continue;
    auto entry = stat->Get(c.status);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Count, 1);
    EXPECT_EQ(entry->Time, 10);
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

TEST_F(MeterStatusTest, SwapsHandOverTheWindowAndStartAfresh) {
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
  meter->Add(200, 1);  // lands in the new table only
  ASSERT_EQ(table->Size(), 5);
  EXPECT_EQ(table->Get(200)->Count, 2);
  EXPECT_EQ(table->Get(200)->Time, 40);
  EXPECT_EQ(table->Get(502)->Count, 1);
  auto next_table = meter->ResetStat();
  ASSERT_EQ(next_table->Size(), 1);
  EXPECT_EQ(next_table->Get(200)->Count, 1);
}

TEST_F(MeterStatusTest, The108thStatusEvictsTheFirst) {
  auto meter = Make();
  for (int32_t status = 100; status < 208; ++status) meter->Add(status, 1);
  auto stat = meter->ResetStat();
  EXPECT_EQ(stat->Size(), 107);
  EXPECT_FALSE(stat->ContainsKey(100));
  EXPECT_TRUE(stat->ContainsKey(101));
  EXPECT_TRUE(stat->ContainsKey(207));
  for (int32_t status = 100; status < 208; ++status) meter->Add(status, 1);
  EXPECT_EQ(meter->ResetStat()->Size(), 107);
}

TEST_F(MeterStatusTest, ClearEmptiesTheClassesAndTheTable) {
  auto meter = Make();
  meter->Add(200, 10);
  meter->Add(404, 10);
  meter->Add(500, 10);
  meter->Clear();
  const StatusClassBuckets buckets = meter->GetBucketReset();
  EXPECT_EQ(buckets.Bucket200.Count + buckets.Bucket400.Count + buckets.Bucket500.Count, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
