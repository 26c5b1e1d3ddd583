/*
 * Checks the outgoing HTTP call meter, which records a call twice: in a bucket of sums and, if the
 * configuration allows, in a table keyed by host. The two are taken out by separate calls,
 * GetBucketReset and ResetStat, and taking one leaves the other as it was. The host table is
 * bounded, so a new host can push out the oldest.
 */
#include "agent/meter/meter_httpc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "agent/config/config.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {
namespace {

class MeterHTTPCTest : public ::testing::Test {
 protected:
  // The per-host table is switched on for the tests here; the case that needs it off changes the
  // same record before it calls Make.
  MeterHTTPCTest() { config_->HttpcHostMeterEnabled = true; }

  std::unique_ptr<MeterHTTPC> Make() {
    return std::make_unique<MeterHTTPC>(
        MeterOptions{[this] { return std::shared_ptr<const config::Config>(config_); }, &clock_});
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  dateutil::ManualClock clock_{1'700'000'000'000};
};

TEST_F(MeterHTTPCTest, AddCountsTheBucketAndTheHostTable) {
  struct Case {
    const char* name;
    bool enabled;
    int32_t host;
    bool in_table;
  };
  for (const Case& c : {Case{"host 7", true, 7, true}, Case{"host 0 is a key", true, 0, true},
                        Case{"per-host meter off", false, 7, false}}) {
    SCOPED_TRACE(c.name);
    config_->HttpcHostMeterEnabled = c.enabled;
    auto meter = Make();
    meter->Add(c.host, 10, false);
    meter->Add(c.host, 5, true);

    // Taking the bucket does not touch the host table, which is why ResetStat below still finds
    // both calls.
    const HTTPCBucket bucket = meter->GetBucketReset();
    EXPECT_EQ(bucket.Count, 2);
    EXPECT_EQ(bucket.Time, 15);
    EXPECT_EQ(bucket.Error, 1);

    auto stat = meter->ResetStat();
    ASSERT_EQ(stat->Size(), c.in_table ? 1 : 0);
    // With the switch off there is no entry to look up, though the bucket has counted both calls.
    if (!c.in_table) continue;
    auto entry = stat->Get(c.host);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Count, 2);
    EXPECT_EQ(entry->Time, 15);
    EXPECT_EQ(entry->Error, 1);
  }
}

TEST_F(MeterHTTPCTest, SwapsHandOverTheWindowAndStartAfresh) {
  auto meter = Make();
  meter->Add(7, 10, true);
  meter->Add(8, 2, false);

  const HTTPCBucket taken = meter->GetBucketReset();
  EXPECT_EQ(taken.Count, 2);
  EXPECT_EQ(taken.Time, 12);
  EXPECT_EQ(taken.Error, 1);
  const HTTPCBucket next = meter->GetBucketReset();
  EXPECT_EQ(next.Count, 0);
  EXPECT_EQ(next.Time, 0);
  EXPECT_EQ(next.Error, 0);

  auto table = meter->ResetStat();
  meter->Add(7, 3, false);  // lands in the new table only
  ASSERT_EQ(table->Size(), 2);
  EXPECT_EQ(table->Get(7)->Count, 1);
  EXPECT_EQ(table->Get(7)->Error, 1);
  EXPECT_EQ(table->Get(8)->Time, 2);
  auto next_table = meter->ResetStat();
  ASSERT_EQ(next_table->Size(), 1);
  EXPECT_EQ(next_table->Get(7)->Time, 3);
}

TEST_F(MeterHTTPCTest, The108thHostEvictsTheFirst) {
  auto meter = Make();
  // Hosts 0 to 107 are 108 keys against a limit of 107, so adding host 107 drops host 0.
  for (int32_t host = 0; host < 108; ++host) meter->Add(host, 1, false);
  auto stat = meter->ResetStat();
  EXPECT_EQ(stat->Size(), 107);
  EXPECT_FALSE(stat->ContainsKey(0));
  EXPECT_TRUE(stat->ContainsKey(1));
  EXPECT_TRUE(stat->ContainsKey(107));
  // The same run again shows that the table installed by ResetStat has the limit too.
  for (int32_t host = 0; host < 108; ++host) meter->Add(host, 1, false);
  EXPECT_EQ(meter->ResetStat()->Size(), 107);
}

TEST_F(MeterHTTPCTest, ClearEmptiesTheBucketAndTheTable) {
  auto meter = Make();
  meter->Add(7, 10, true);
  meter->Clear();
  EXPECT_EQ(meter->GetBucketReset().Count, 0);
  EXPECT_EQ(meter->ResetStat()->Size(), 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
