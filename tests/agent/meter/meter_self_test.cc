/*
 * Checks the meter that records the agent's own packet, CPU and memory figures in fixed windows of
 * time. A value that arrives in a later window closes the open one, whose result goes into a
 * bounded history; GetStat returns the histories as parallel lists of times and values. Nothing is
 * closed by time alone, so the tests advance the clock and then add another value before they
 * look.
 */
#include "agent/meter/meter_self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/value/list_value.h"
#include "common/lang/value/number_values.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {
namespace {

constexpr int64_t kInterval = 300000;
// Integer division rounds down to a multiple of the interval: here to 1699999800000, 200 s before
// the round number.
constexpr int64_t kStart = 1'700'000'000'000 / kInterval * kInterval;  // a window start

class SelfMeterTest : public ::testing::Test {
 protected:
  // Starts 1 s into a window, so advancing by whole intervals lands 1 s into a later one and never
  // on a boundary.
  SelfMeterTest() : clock_(kStart + 1000) {}

  std::unique_ptr<MeterSelf> Make(int64_t buffer_max = 300) {
    MeterSelf::Options options;
    options.clock = &clock_;
    // Loads interval_ at each call, so a test can change the interval after the meter is built.
    options.interval_ms = [this] { return interval_.load(); };
    options.buffer_max = buffer_max;
    return std::make_unique<MeterSelf>(std::move(options));
  }

  // The list under `key` as numbers (decimal values) or floats.
  static std::vector<int64_t> Longs(const value::MapValue& stat, const std::string& key) {
    auto list = std::dynamic_pointer_cast<value::ListValue>(stat.Get(key));
    std::vector<int64_t> out;
    for (int i = 0; list && i < list->Size(); ++i) {
      auto v = std::dynamic_pointer_cast<value::DecimalValue>(list->Get(i));
      // The -999 marks an element of another type, so a wrong type shows up as a failed comparison
      // and not as a missing element.
      out.push_back(v ? v->Val : -999);
    }
    return out;
  }
  static std::vector<float> Floats(const value::MapValue& stat, const std::string& key) {
    auto list = std::dynamic_pointer_cast<value::ListValue>(stat.Get(key));
    std::vector<float> out;
    for (int i = 0; list && i < list->Size(); ++i) {
      auto v = std::dynamic_pointer_cast<value::FloatValue>(list->Get(i));
      out.push_back(v ? v->Val : -999);
    }
    return out;
  }

  dateutil::ManualClock clock_;
  std::atomic<int64_t> interval_{kInterval};
};

TEST_F(SelfMeterTest, ClosedWindowsGoIntoTheHistories) {
  auto meter = Make();
  for (int64_t bytes : {1000, 3000, 500}) meter->AddPacket(bytes);
  meter->AddCpu(10);
  meter->AddCpu(20);
  meter->AddMem(100);
  meter->AddMem(301);
  clock_.Advance(kInterval);  // the next window
  // These values belong to the new window; their arrival is what closes the previous one, so they
  // are absent from the results below.
  meter->AddPacket(7);
  meter->AddCpu(1);
  meter->AddMem(1);

  auto stat = meter->GetStat();
  std::vector<std::string> keys;
  for (auto it = stat->Keys(); it->HasMoreElements();) keys.push_back(it->NextString());
  EXPECT_EQ(keys, (std::vector<std::string>{"packetTime", "packet", "packetMax", "cpuTime", "cpu",
                                            "cpuMax", "memTime", "mem", "memMax"}));
  const int64_t w = kStart + kInterval;  // stored under the start of the closing window
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{w}));
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{4}));     // 4500 / 1024
  EXPECT_EQ(Longs(*stat, "packetMax"), (std::vector<int64_t>{2}));  // 3000 / 1024
  EXPECT_EQ(Longs(*stat, "cpuTime"), (std::vector<int64_t>{w}));
  // CPU and memory are averaged over the window, (10 + 20) / 2 = 15, while packet above is a sum.
  EXPECT_EQ(Floats(*stat, "cpu"), (std::vector<float>{15}));
  EXPECT_EQ(Floats(*stat, "cpuMax"), (std::vector<float>{20}));
  EXPECT_EQ(Longs(*stat, "mem"), (std::vector<int64_t>{200}));  // 401 / 2
  EXPECT_EQ(Longs(*stat, "memMax"), (std::vector<int64_t>{301}));

  // Clear empties the histories; the open window carries on.
  meter->Clear();
  clock_.Advance(kInterval);
  meter->AddPacket(2048);
  stat = meter->GetStat();
  EXPECT_EQ(Longs(*stat, "packetTime"), (std::vector<int64_t>{kStart + 2 * kInterval}));
  // The window closed here is the one that held the 7 bytes added before Clear, and 7 / 1024 is 0;
  // the 2048 bytes are still in the open window.
  EXPECT_EQ(Longs(*stat, "packet"), (std::vector<int64_t>{0}));  // 7 bytes
}

TEST_F(SelfMeterTest, EmptyWindowLeavesNoEntry) {
  auto meter = Make();
  meter->AddMem(10);
  clock_.Advance(2 * kInterval);  // window 2 passes without a value
  meter->AddMem(20);
  auto stat = meter->GetStat();
  // One entry, stored under the window in which the value 20 arrived, not the one in which 10 was
  // added.
  EXPECT_EQ(Longs(*stat, "memTime"), (std::vector<int64_t>{kStart + 2 * kInterval}));
  EXPECT_EQ(Longs(*stat, "mem"), (std::vector<int64_t>{10}));
}

TEST_F(SelfMeterTest, HistoryKeepsTheNewestEntries) {
  auto meter = Make(300);
  meter->AddPacket(1);
  for (int i = 1; i <= 301; ++i) {
    clock_.Advance(kInterval);
    meter->AddPacket(1);
  }
  const std::vector<int64_t> times = Longs(*meter->GetStat(), "packetTime");
  ASSERT_EQ(times.size(), 300u);
  // The 301 advances close 301 windows, stored under intervals 1 to 301; with room for 300, the
  // entry of interval 1 is gone.
  EXPECT_EQ(times.front(), kStart + 2 * kInterval);
  EXPECT_EQ(times.back(), kStart + 301 * kInterval);
}

TEST_F(SelfMeterTest, ZeroIntervalMetersNothing) {
  interval_ = 0;
  auto meter = Make();
  meter->AddPacket(100);
  meter->AddCpu(1);
  meter->AddMem(1);
  interval_ = kInterval;
  clock_.Advance(kInterval);
  meter->AddPacket(100);  // opens the first window: nothing closed yet
  EXPECT_TRUE(Longs(*meter->GetStat(), "packetTime").empty());
}

}  // namespace
}  // namespace tarvek::agent::meter
