/*
 * Runs the transaction task one window at a time against a real MeterService and checks what it
 * writes into the counter pack. AddTx puts finished transactions into the service, and Window
 * builds a stamped pack, passes it to the task and returns it filled. Packs, alert events and log
 * lines go to three separate recorders, so a test can tell by which route something left.
 * Configuration is read through a function, which lets a test change settings between windows
 * without rebuilding the task. The meter's contents carry over from call to call, so the order of
 * AddTx and Window decides which window a transaction counts in.
 */
#include "agent/counter/task_transaction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/alert/hit_map_alert.h"
#include "common/lang/pack/hit_map_pack1.h"
#include "common/util/dateutil/clock.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kOwnPcode = 77;
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kWindow = 5000;

class TaskTransactionTest : public ::testing::Test {
 protected:
  // Swaps in an edited copy instead of changing the record in place, because the record is shared
  // as const. The task and the meters read config_ through config_fn_, so the new settings apply
  // from the next read.
  void Change(const std::function<void(config::Config&)>& change) {
    auto next = std::make_shared<config::Config>(*config_);
    change(*next);
    config_ = next;
  }

  // The SQL time is the same 20 for each transaction, so the average per transaction stays 20
  // however many are added. The default caller project is the agent's own, which leads to a
  // different caller table than a foreign project does.
  void AddTx(int32_t elapsed, int32_t caller_oid = 0, int64_t caller_pcode = kOwnPcode) {
    lang::TxRecord r;
    r.Elapsed = elapsed;
    r.DbcTime = 10;
    r.SqlTime = 20;
    r.HttpcTime = 30;
    service_.Add(r, caller_pcode, 5, caller_oid);
  }

  // One window of CollectIntervalMs `interval` through the task; the next window's pack time.
  pack::CounterPack1 Window(int64_t interval = kWindow) {
    pack::CounterPack1 pack;
    pack.header.Time = time_;
    pack.header.Pcode = kOwnPcode;
    pack.header.Oid = 9;
    pack.CollectIntervalMs = interval;
    task_.Process(pack);
    // Moves on by the full window even when the pack carries another interval, so pack times stay
    // 5 s apart. Only this stamp moves; clock_ stays at kStart.
    time_ += kWindow;
    return pack;
  }

  std::vector<std::shared_ptr<pack::HitMapPack1>> HitMaps() const {
    std::vector<std::shared_ptr<pack::HitMapPack1>> out;
    // The recorder holds base pointers, so the cast picks out the hit maps and skips packs of
    // other types.
    for (const auto& p : sent_) {
      if (auto h = std::dynamic_pointer_cast<pack::HitMapPack1>(p)) out.push_back(h);
    }
    return out;
  }

  dateutil::ManualClock clock_{kStart};
  std::shared_ptr<const config::Config> config_ = testing::ConfigWith([](config::Config& c) {
    c.PCODE = kOwnPcode;
    c.OKIND = 3;
    c.ONODE = 4;
  });
  config::ConfigFn config_fn_ = [this] { return config_; };
  alert::HitMapAlerts alerts_{{config_fn_, &clock_}};
  meter::MeterService service_{{config_fn_, &clock_, &alerts_}};
  meter::MeterActiveX active_{{config_fn_, &clock_}};
  std::vector<std::shared_ptr<pack::Pack>> sent_;
  std::vector<std::shared_ptr<pack::Pack>> events_;
  std::vector<std::string> lines_;
  // The task holds pointers to the meters and callbacks that fill the recorders. It is declared
  // after them, so it is built last and destroyed before them.
  TaskTransaction task_{{config_fn_, &service_, &active_,
                         [this](pack::PackPtr p) { sent_.push_back(std::move(p)); },
                         [this](pack::PackPtr p) { events_.push_back(std::move(p)); },
                         [this](std::string_view code, std::string_view text) {
                           lines_.push_back(std::string(code) + " " + std::string(text));
                         }}};
  int64_t time_ = kStart;
};

TEST_F(TaskTransactionTest, WindowTotalsAndSpread) {
  struct Case {
    std::vector<int32_t> elapsed;
    int32_t resp, resp90, resp95;
  };
  // For 100 and 300 the mean is 200. The mean of the squares is 100000 / 2 = 50000, less 200
  // squared gives 10000, so the deviation is 100. The expected 328 and 364 are the mean plus 1.28
  // and 1.64 deviations.
  const Case cases[] = {
      {std::vector<int32_t>(10, 100), 100, 100, 100},  // sd 0
      {{100, 300}, 200, 328, 364},                     // sd 100
      {{}, 0, 0, 0},
  };
  // The cases share one service, so each also shows that the window before it emptied the bucket:
  // the second expects 2 transactions, not 12.
  for (const Case& c : cases) {
    for (int32_t e : c.elapsed) AddTx(e);
    const auto pack = Window();
    const int32_t n = static_cast<int32_t>(c.elapsed.size());
    int64_t sum = 0, sq = 0;
    for (int32_t e : c.elapsed) sum += e, sq += int64_t{e} * e;
    EXPECT_EQ(pack.ServiceCount, n);
    EXPECT_EQ(pack.ServiceTime, sum);
    EXPECT_EQ(pack.ApdexTotal, n);
    EXPECT_FLOAT_EQ(pack.TxSqlTime, n > 0 ? 20.0f : 0.0f);
    // Ten transactions in a 5000 ms window give 10 * 1000 / 5000 = 2 a second.
    EXPECT_FLOAT_EQ(pack.Tps, n * 1000.0f / kWindow);
    EXPECT_EQ(pack.RespTime, c.resp);
    EXPECT_EQ(pack.Resp90, c.resp90);
    EXPECT_EQ(pack.Resp95, c.resp95);
    EXPECT_EQ(pack.TimeSqrSum, sq);
  }
}

TEST_F(TaskTransactionTest, ArrivalsAreTakenOnlyWithAnInterval) {
  for (int i = 0; i < 3; ++i) service_.AddArrival();
  // With an interval of 0 there is no rate to compute, and the three arrivals stay in the service
  // for the next window, where 3 / 5 s gives 0.6.
  auto pack = Window(0);
  EXPECT_EQ(pack.ArrivalRate, 0);
  pack = Window(kWindow);
  EXPECT_FLOAT_EQ(pack.ArrivalRate, 0.6f) << "started, not yet ended";
  EXPECT_EQ(pack.ServiceCount, 0);
  EXPECT_EQ(pack.RespTime, 0);
  EXPECT_EQ(service_.TakeArrival(), 0);
}

TEST_F(TaskTransactionTest, SpikeModeAveragesTheLastThirtySeconds) {
  Change([](config::Config& c) { c.TpsAvg30Enabled = true; });
  for (int i = 0; i < 10; ++i) AddTx(100);
  auto pack = Window();
  EXPECT_FLOAT_EQ(pack.Tps, 2.0f);
  EXPECT_EQ(pack.RespTime, 100);
  for (int i = 0; i < 5; ++i) pack = Window();
  // The ten transactions are now spread over six windows of 5 s, 10 / 30 s. The response time is
  // averaged over the same six windows, idle ones included: 100 / 6, cut to 16.
  EXPECT_FLOAT_EQ(pack.Tps, 2.0f / 6);
  EXPECT_EQ(pack.RespTime, 16);
  pack = Window();  // the busy window is more than 30 s old now
  EXPECT_EQ(pack.Tps, 0);
  EXPECT_EQ(pack.RespTime, 0);
}

TEST_F(TaskTransactionTest, CallerTablesCopyAtMostThreeHundredAndEmptyTheMeter) {
  // With 307 of the 400 callers kept, the oldest left is 400 - 307 + 1 = 94, and the copy of 300
  // starts there.
  for (int32_t oid = 1; oid <= 400; ++oid) AddTx(50, oid);
  AddTx(70, 0);                // no caller
  AddTx(80, 12, /*pcode=*/5);  // another project
  const auto pack = Window();
  ASSERT_NE(pack.TxcallerOidMeter, nullptr);
  EXPECT_EQ(pack.TxcallerOidMeter->Size(), 300);
  // The meter keeps 307 callers; the oldest were evicted, the copy starts at the oldest kept.
  EXPECT_EQ(pack.TxcallerOidMeter->GetFirstKey(), 94);
  EXPECT_EQ(pack.TxcallerOidMeter->Get(94)->Time, 50);
  ASSERT_NE(pack.TxcallerPOidMeter, nullptr);
  EXPECT_EQ(pack.TxcallerPOidMeter->Size(), 1);
  ASSERT_TRUE(pack.TxcallerUnknown.has_value());
  EXPECT_EQ(pack.TxcallerUnknown->Count, 1);
  EXPECT_EQ(pack.TxcallerUnknown->Time, 70);

  const auto next = Window();
  EXPECT_EQ(next.TxcallerOidMeter, nullptr) << "the meter's tables were emptied";
  ASSERT_TRUE(next.TxcallerUnknown.has_value());
  // Unlike the two tables, which are null when empty, the figure for unknown callers is present in
  // a window without calls and holds zero.
  EXPECT_EQ(next.TxcallerUnknown->Count, 0);
}

TEST_F(TaskTransactionTest, HitMapGoesOutForSomeApplicationTypes) {
  struct Case {
    int16_t app_type;
    bool sent;
  };
  const Case cases[] = {{2, true},  {3, true},  {4, true},  {7, true},  {8, true},
                        {10, true}, {1, false}, {6, false}, {21, false}};
  for (const Case& c : cases) {
    Change([&](config::Config& conf) { conf.AppType = c.app_type; });
    // Drops the maps of earlier cases, so the size check below counts this window's map alone.
    sent_.clear();
    AddTx(300);
    const auto pack = Window();
    const auto maps = HitMaps();
    ASSERT_EQ(maps.size(), c.sent ? 1u : 0u) << c.app_type;
    if (!c.sent) continue;
    EXPECT_EQ(maps[0]->header.Time, pack.header.Time);
    EXPECT_EQ(maps[0]->header.Pcode, kOwnPcode);
    EXPECT_EQ(maps[0]->header.Oid, 9);
    // Kind and node come from the configuration record, while time, project and object are those
    // of the counter pack.
    EXPECT_EQ(maps[0]->header.Okind, 3);
    EXPECT_EQ(maps[0]->header.Onode, 4);
    EXPECT_EQ(maps[0]->Hit[pack::HitMapIndex(300)], 1);
  }
  sent_.clear();
  Window();
  ASSERT_EQ(HitMaps().size(), 0u) << "type 21 was the last case";
  Change([](config::Config& conf) { conf.AppType = 3; });
  Window();
  ASSERT_EQ(HitMaps().size(), 1u) << "an empty window sends its map too";
  // The 300 ms transaction recorded under type 21 is not carried over into the first map sent
  // after the type changes.
  EXPECT_EQ(HitMaps()[0]->Hit[pack::HitMapIndex(300)], 0);
}

TEST_F(TaskTransactionTest, AlertEventsGoThroughSendEventWhenEnabled) {
  AddTx(20000);
  Window();
  EXPECT_TRUE(events_.empty()) << "checks are off by default";
  Change([](config::Config& c) {
    c.HitMapHorizEventEnabled = true;
    // With a duration of 0, one slow transaction in one window is enough to raise the event.
    c.HitMapHorizEventDuration = 0;
  });
  AddTx(20000);
  Window();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(TaskTransactionTest, GateOffLeavesPackAndMeterAlone) {
  Change([](config::Config& c) {
    c.CounterEnabledTranx_ = false;
    c.CounterLogEnabled = true;
  });
  AddTx(100);
  const auto pack = Window();
  EXPECT_EQ(pack.ServiceCount, 0);
  EXPECT_FALSE(pack.TxcallerUnknown.has_value());
  // The transaction is still in the bucket, so the disabled task left before taking it.
  EXPECT_EQ(service_.GetBucket()->Totals().Count, 1);
  EXPECT_EQ(lines_, std::vector<std::string>{"KX391-01 Disable counter, tran x"});
}

}  // namespace
}  // namespace tarvek::agent::counter
