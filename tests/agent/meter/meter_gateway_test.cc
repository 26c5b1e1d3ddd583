/*
 * Checks how the gateway meter adds calls up into one bucket, which error ids count as errors, and
 * that taking or clearing the bucket leaves zeros behind.
 */
#include "agent/meter/meter_gateway.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "agent/config/config.h"
#include "tests/agent/meter/meter_fixture.h"

namespace tarvek::agent::meter {
namespace {

using MeterGatewayTest = MeterFixture<MeterGateway>;

TEST_F(MeterGatewayTest, EveryErrorIdButZeroCountsAnError) {
  struct Case {
    int64_t error_id;
    int32_t errors;
  };
  for (const Case& c :
       {Case{0, 0}, Case{5, 1}, Case{-5, 1}, Case{std::numeric_limits<int64_t>::min(), 1},
        Case{int64_t{1} << 32, 1}}) {  // no low 32 bits set
    SCOPED_TRACE(c.error_id);
    // A new meter per case keeps the expected counts at 0 or 1.
    auto meter = Make();
    meter->Add(0, 10, 2, 8, c.error_id);
    const GatewayBucket bucket = meter->GetBucketReset();
    EXPECT_EQ(bucket.Count, 1);
    EXPECT_EQ(bucket.ErrCount, c.errors);
  }
}

TEST_F(MeterGatewayTest, GetBucketResetHandsOverTheSumsAndStartsAfresh) {
  auto meter = Make();
  // After the first argument come the total, gateway and API times and the error id: Time is 100 +
  // 50 + 7 = 157, GWTime 30 + 10 + 1 = 41, APITime 60 + 40 + 2 = 102.
  meter->Add(1, 100, 30, 60, 0);
  meter->Add(2, 50, 10, 40, 9);
  meter->Add(3, 7, 1, 2, 0);

  const GatewayBucket taken = meter->GetBucketReset();
  EXPECT_EQ(taken.Count, 3);
  EXPECT_EQ(taken.ErrCount, 1);
  EXPECT_EQ(taken.Time, 157);
  EXPECT_EQ(taken.GWTime, 41);
  EXPECT_EQ(taken.APITime, 102);

  const GatewayBucket next = meter->GetBucketReset();
  EXPECT_EQ(next.Count, 0);
  EXPECT_EQ(next.ErrCount, 0);
  EXPECT_EQ(next.Time, 0);
  EXPECT_EQ(next.GWTime, 0);
  EXPECT_EQ(next.APITime, 0);

  meter->Add(1, 100, 30, 60, 1);
  meter->Clear();
  EXPECT_EQ(meter->GetBucketReset().Count, 0);
}

}  // namespace
}  // namespace tarvek::agent::meter
