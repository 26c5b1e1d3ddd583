#include "agent/meter/meter_users.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "agent/config/config.h"
#include "common/base/bytes.h"
#include "common/util/dateutil/clock.h"
#include "common/util/hll/hyper_log_log.h"

namespace tarvek::agent::meter {
namespace {

constexpr int64_t kThink = 300000;
constexpr int64_t kStart = 1'700'000'000'000;

class MeterUsersTest : public ::testing::Test {
 protected:
  MeterUsersTest() {
    config_->RealtimeUserEnabled = true;
    config_->RealtimeUserThinktimeMax = kThink;
  }
  ~MeterUsersTest() override { dateutil::SetServerDelta(0); }

  std::unique_ptr<MeterUsers> Make() {
    return std::make_unique<MeterUsers>(
        MeterOptions{[this] { return std::shared_ptr<const config::Config>(config_); }, &clock_});
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  dateutil::ManualClock clock_{kStart};
};

TEST_F(MeterUsersTest, IdZeroAndTheSwitchOffAddNobody) {
  auto meter = Make();
  meter->AddMeterUsers(0);
  meter->AddActiveMeterUsers(0);
  config_->RealtimeUserEnabled = false;
  meter->AddMeterUsers(5);
  meter->AddActiveMeterUsers(6);
  EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), 0u);

  config_->RealtimeUserEnabled = true;
  meter->AddMeterUsers(5);
  meter->AddActiveMeterUsers(6);
  EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), 2u);
}

TEST_F(MeterUsersTest, ThinkTimeIsMeasuredOnTheCorrectedClock) {
  auto meter = Make();
  dateutil::SetServerDelta(1000);
  clock_.Set(kStart - 1);
  meter->AddMeterUsers(2);  // last seen kStart + 999
  clock_.Set(kStart);
  meter->AddActiveMeterUsers(1);  // last seen kStart + 1000

  // The walk's now moves by the delta alone: kStart + 1000 + kThink.
  dateutil::SetServerDelta(1000 + kThink);
  EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), 1u);  // user 1 kept, user 2 (+1 ms) removed

  // User 2 was removed, not skipped: back within its think time it is still gone.
  dateutil::SetServerDelta(1000);
  EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), 1u);
}

TEST_F(MeterUsersTest, AStartMovesTheUserToTheNewestEndAnActiveReportDoesNot) {
  struct Case {
    const char* name;
    bool active_report;
    uint64_t realtime;
  };
  for (const Case& c : {Case{"transaction start", false, 2}, Case{"active report", true, 1}}) {
    SCOPED_TRACE(c.name);
    clock_.Set(kStart);
    auto meter = Make();
    for (int64_t id = 1; id <= 7000; ++id) meter->AddMeterUsers(id);
    clock_.Advance(kThink + 1);  // every user so far is stale
    if (c.active_report) {
      meter->AddActiveMeterUsers(1);  // fresh, but still the oldest entry
    } else {
      meter->AddMeterUsers(1);  // fresh and the newest entry: user 2 is now the oldest
    }
    meter->AddMeterUsers(7001);  // the 7001st user evicts the oldest entry
    // Left fresh: 7001, and user 1 unless it was evicted.
    EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), c.realtime);
  }
}

TEST_F(MeterUsersTest, TheEstimatorReadsBackFromItsBytes) {
  auto meter = Make();
  for (int64_t id = 1; id <= 50; ++id) meter->AddMeterUsers(id * 7919);
  const hll::HyperLogLog users = meter->GetRealtimeUsers();
  EXPECT_EQ(users.Log2m(), 10u);
  EXPECT_NEAR(static_cast<double>(users.Cardinality()), 50, 3);

  const Bytes bytes = users.GetBytes();
  ASSERT_EQ(bytes.size(), 692u);
  EXPECT_EQ(hll::NewHyperLogLogFromBytes(bytes).Cardinality(), users.Cardinality());
}

TEST_F(MeterUsersTest, ClearForgetsEveryUser) {
  auto meter = Make();
  meter->AddMeterUsers(1);
  meter->AddActiveMeterUsers(2);
  meter->Clear();
  EXPECT_EQ(meter->GetRealtimeUsers().Cardinality(), 0u);
}

}  // namespace
}  // namespace tarvek::agent::meter
