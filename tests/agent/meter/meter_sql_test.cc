// What the SQL meter counts beyond the window meters' part (window_meter_test.cc): fetches.
#include "agent/meter/meter_sql.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "agent/config/config.h"
#include "tests/agent/meter/meter_fixture.h"

namespace tarvek::agent::meter {
namespace {

// Checks the fetch sums that a SQL meter keeps beside its count, time and errors. Each test feeds
// a meter through Add and AddFetch and reads it back with GetBucketReset, which also empties the
// window, so a second call shows what was left behind. The constructor turns the per-key table on,
// so a table found empty after AddFetch is due to AddFetch itself and not to the switch.
class MeterSQLTest : public MeterFixture<MeterSQL> {
 protected:
  MeterSQLTest() { config_->SqlDbcMeterEnabled = true; }
};

TEST_F(MeterSQLTest, AddFetchSumsRowsAndTimeIntoTheBucketOnly) {
  auto meter = Make();
  constexpr int32_t kMaxRows = std::numeric_limits<int32_t>::max();
  meter->AddFetch(7, kMaxRows, 40);
  meter->AddFetch(7, kMaxRows, 2);
  // Key 0 is counted too: its 3 rows are the + 3 in the expected sum, and it adds no time.
  meter->AddFetch(0, 3, 0);

  const SQLBucket bucket = meter->GetBucketReset();
  EXPECT_EQ(bucket.FetchCount, int64_t{2} * kMaxRows + 3);  // no 32-bit wrap
  EXPECT_EQ(bucket.FetchTime, 42);
  EXPECT_EQ(bucket.Count, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

TEST_F(MeterSQLTest, GetBucketResetHandsOverTheFetchSumsAndStartsAfresh) {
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
  EXPECT_EQ(next.FetchCount, 0);
  EXPECT_EQ(next.FetchTime, 0);
}

TEST_F(MeterSQLTest, ClearEmptiesTheFetchSums) {
  auto meter = Make();
  meter->Add(7, 10, true);
  meter->AddFetch(7, 4, 9);
  meter->Clear();
  const SQLBucket bucket = meter->GetBucketReset();
  EXPECT_EQ(bucket.Count, 0);
  EXPECT_EQ(bucket.FetchCount, 0);
  EXPECT_EQ(bucket.FetchTime, 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
