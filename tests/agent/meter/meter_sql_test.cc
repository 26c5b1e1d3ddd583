#include "agent/meter/meter_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "agent/config/config.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {
namespace {

class MeterSQLTest : public ::testing::Test {
 protected:
  MeterSQLTest() { config_->SqlDbcMeterEnabled = true; }

  std::unique_ptr<MeterSQL> Make() {
    return std::make_unique<MeterSQL>(
        MeterOptions{[this] { return std::shared_ptr<const config::Config>(config_); }, &clock_});
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  dateutil::ManualClock clock_{1'700'000'000'000};
};

TEST_F(MeterSQLTest, AddCountsTheBucketAndTheConnectionTable) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t hash;
    bool in_table;
  };
  for (const Case& c :
       {Case{"connection 7", true, 7, true}, Case{"negative connection", true, -7, true},
        Case{"connection 0", true, 0, false}, Case{"per-connection meter off", false, 7, false}}) {
    SCOPED_TRACE(c.name);
    config_->SqlDbcMeterEnabled = c.enabled;
    auto meter = Make();
    meter->Add(c.hash, 10, false);
    meter->Add(c.hash, 5, true);

    const SQLBucket bucket = meter->GetBucketReset();
    EXPECT_EQ(bucket.Count, 2);
    EXPECT_EQ(bucket.Time, 15);
    EXPECT_EQ(bucket.Error, 1);

    auto stat = meter->ResetStat();
    ASSERT_EQ(stat->Size(), c.in_table ? 1 : 0);
    if (!c.in_table) continue;
    auto entry = stat->Get(c.hash);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Count, 2);
    EXPECT_EQ(entry->Time, 15);
    EXPECT_EQ(entry->Error, 1);
  }
}

TEST_F(MeterSQLTest, AddFetchSumsRowsAndTimeIntoTheBucketOnly) {
  auto meter = Make();
  constexpr int32_t kMaxRows = std::numeric_limits<int32_t>::max();
  meter->AddFetch(7, kMaxRows, 40);
  meter->AddFetch(7, kMaxRows, 2);
  meter->AddFetch(0, 3, 0);

  const SQLBucket bucket = meter->GetBucketReset();
  EXPECT_EQ(bucket.FetchCount, int64_t{2} * kMaxRows + 3);  // no 32-bit wrap
  EXPECT_EQ(bucket.FetchTime, 42);
  EXPECT_EQ(bucket.Count, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

TEST_F(MeterSQLTest, GetBucketResetHandsOverTheSumsAndStartsAfresh) {
  auto meter = Make();
  meter->Add(7, 10, true);
  meter->AddFetch(7, 4, 9);

  const SQLBucket taken = meter->GetBucketReset();
  EXPECT_EQ(taken.Count, 1);
  EXPECT_EQ(taken.Time, 10);
  EXPECT_EQ(taken.Error, 1);
  EXPECT_EQ(taken.FetchCount, 4);
  EXPECT_EQ(taken.FetchTime, 9);

  const SQLBucket next = meter->GetBucketReset();
  EXPECT_EQ(next.Count, 0);
  EXPECT_EQ(next.Time, 0);
  EXPECT_EQ(next.Error, 0);
  EXPECT_EQ(next.FetchCount, 0);
  EXPECT_EQ(next.FetchTime, 0);
  // The table is the other swap's business.
  EXPECT_EQ(meter->ResetStat()->Size(), 1);
}

TEST_F(MeterSQLTest, ResetStatHandsOverTheTableAndInstallsAnEmptyOne) {
  auto meter = Make();
  meter->Add(7, 10, false);
  meter->Add(8, 1, true);

  auto taken = meter->ResetStat();
  meter->Add(7, 3, false);  // lands in the new table only
  ASSERT_EQ(taken->Size(), 2);
  EXPECT_EQ(taken->Get(7)->Count, 1);
  EXPECT_EQ(taken->Get(7)->Time, 10);
  EXPECT_EQ(taken->Get(8)->Error, 1);

  auto next = meter->ResetStat();
  ASSERT_EQ(next->Size(), 1);
  EXPECT_EQ(next->Get(7)->Count, 1);
  EXPECT_EQ(next->Get(7)->Time, 3);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

TEST_F(MeterSQLTest, The108thConnectionEvictsTheFirst) {
  auto meter = Make();
  for (int32_t hash = 1; hash <= 108; ++hash) meter->Add(hash, 1, false);
  auto stat = meter->ResetStat();
  EXPECT_EQ(stat->Size(), 107);
  EXPECT_FALSE(stat->ContainsKey(1));
  EXPECT_TRUE(stat->ContainsKey(2));
  EXPECT_TRUE(stat->ContainsKey(108));
  // A fresh table has the same bound.
  for (int32_t hash = 1; hash <= 108; ++hash) meter->Add(hash, 1, false);
  EXPECT_EQ(meter->ResetStat()->Size(), 107);
}

TEST_F(MeterSQLTest, ClearEmptiesTheBucketAndTheTable) {
  auto meter = Make();
  meter->Add(7, 10, true);
  meter->AddFetch(7, 4, 9);
  meter->Clear();
  const SQLBucket bucket = meter->GetBucketReset();
  EXPECT_EQ(bucket.Count, 0);
  EXPECT_EQ(bucket.FetchCount, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
