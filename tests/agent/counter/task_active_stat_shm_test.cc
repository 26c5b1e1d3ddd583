/*
 * Checks the shared-memory counter task against a fake of the segment and its lock. A test plants
 * a record in the fake; ProcessShm reads it into the task's mirror under the lock and zeroes the
 * period counters; Process turns the mirror into pack fields or a sent tag pack. Test and task
 * share the fake, so a test can change the record or make access fail between two calls. Order
 * matters: Process reports what earlier cycles read, and a reset it asks for happens at the next
 * cycle.
 */
#include "agent/counter/task_active_stat_shm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/pack/tag_count_pack.h"
#include "tests/agent/counter/counter_task_fixture.h"
#include "tests/agent/counter/shm_fake_access.h"

namespace tarvek::agent::counter {
namespace {

using testing::CounterTaskFixture;
using testing::FakeShmAccess;

void Type4(config::Config& c) {
  c.AppType = 4;
  c.ActiveStackEnabled = false;
}

class TaskActiveStatShmTest : public ::testing::Test {
 protected:
  TaskActiveStatShmTest()
      : fx_(Type4), shm_(std::make_shared<FakeShmAccess>()), task_({fx_.Seams(), shm_}) {}

  void Configure(const std::function<void(config::Config&)>& change) {
    fx_.conf.Set([&](config::Config& c) {
      Type4(c);
      change(c);
    });
  }
  // The spaces around the code make the match exact: "KX392" does not find a line with "KX392-04",
  // so the two are counted apart.
  std::vector<std::string> LinesWith(const std::string& code) const {
    std::vector<std::string> out;
    for (const std::string& l : fx_.Lines()) {
      if (l.find(" " + code + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // task_ is built from the two members before it, so it must stay last; it is then also destroyed
  // first.
  CounterTaskFixture fx_;
  std::shared_ptr<FakeShmAccess> shm_;
  TaskActiveStatShm task_;
};

// Reading and zeroing must share one hold: an increment made between two holds would be wiped
// without being read. Only the period counters start over; active_stat and current_count describe
// requests still open and must survive.
TEST_F(TaskActiveStatShmTest, CycleReadsAndZeroesCountersInOneHoldAndStaysAttached) {
  ShmRecord r{};
  r.active_stat[2] = 4;
  r.current_count = 4;
  r.tps_count = 3;
  r.req_count = 5;
  r.resp_sum = 900;
  shm_->SetRecord(r);
  // Distinct values, so that a mix-up shows: PCODE lands in last_time, OID in oid, and OKIND must
  // not land in current_count.
  Configure([](config::Config& c) {
    c.PCODE = 77;
    c.OID = 1234;
    c.OKIND = 99;
  });

  task_.ProcessShm();

  EXPECT_EQ(shm_->downs, 1);
  EXPECT_EQ(shm_->ups, 1);
  EXPECT_TRUE(shm_->attached);  // for the next cycle
  EXPECT_EQ(shm_->detaches, 0);
  EXPECT_EQ(shm_->last_key, 6600);
  const ShmRecord after = shm_->Record();
  EXPECT_EQ(after.active_stat[2], 4);
  EXPECT_EQ(after.current_count, 4U);  // never the kind id
  EXPECT_EQ(after.tps_count, 0U);
  EXPECT_EQ(after.resp_sum, 0U);
  EXPECT_EQ(after.last_time, 77U);
  EXPECT_EQ(after.oid, 1234);
  EXPECT_EQ(after.current_time, static_cast<uint64_t>(fx_.clock.SystemNow()));
  EXPECT_EQ(after.config, 0x107CF7FFFFFEC09FULL);
  const ShmMirror m = task_.Mirror();
  EXPECT_EQ(m.SqlCount, 4);
  EXPECT_EQ(m.CurrentCount, 4U);
  EXPECT_EQ(m.TpsCount, 3U);
  EXPECT_EQ(m.RespSum, 900U);
}

TEST_F(TaskActiveStatShmTest, WindowSumsCyclesAndSendMetricsTakesThem) {
  Configure([](config::Config& c) { c.ShmSendMetricsEnabled = true; });
  // Each pass keeps the rest of the record as the last cycle left it. The mirror adds up both
  // cycles: 3 + 4 = 7, 1 + 1 = 2 and 10 + 10 = 20.
  for (uint32_t tps : {3U, 4U}) {
    ShmRecord r = shm_->Record();
    r.tps_count = tps;
    r.ignore_count = 1;
    r.ignore_resp_sum = 10;
    shm_->SetRecord(r);
    task_.ProcessShm();
  }
  pack::CounterPack1 pack;
  pack.header.Time = 5000;
  pack.header.Pcode = 8;
  task_.Process(pack);
  ASSERT_EQ(fx_.Sent().size(), 1U);
  const auto& tag = static_cast<const pack::TagCountPack&>(*fx_.Sent()[0]);
  EXPECT_EQ(tag.Category, "php_shm");
  EXPECT_EQ(tag.header.Time, 5000);
  EXPECT_EQ(tag.header.Pcode, 8);
  EXPECT_EQ(tag.GetLong("tps_count"), 7);
  EXPECT_EQ(tag.GetLong("ignoretime_count"), 2);
  EXPECT_EQ(tag.GetLong("ignore_resp_sum"), 20);
  EXPECT_EQ(task_.Mirror().TpsCount, 0U);  // taken by the window
}

// The pack swaps slots 1 and 2 of the record, so 2 and 3 come out as 3 and 2. 40000 does not fit
// int16_t and wraps to 40000 - 65536 = -25536 rather than being clamped.
TEST_F(TaskActiveStatShmTest, ActiveStatInPackOrderTruncatedTo16Bits) {
  ShmRecord r{};
  r.active_stat[0] = 40000;  // method
  r.active_stat[1] = 2;      // HTTP call
  r.active_stat[2] = 3;      // SQL
  r.active_stat[3] = 4;
  r.active_stat[4] = 5;
  shm_->SetRecord(r);
  task_.ProcessShm();
  pack::CounterPack1 pack;
  task_.Process(pack);
  EXPECT_EQ(pack.ActiveStat, (std::vector<int16_t>{-25536, 3, 2, 4, 5}));
}

TEST_F(TaskActiveStatShmTest, IsResetTable) {
  struct Case {
    int32_t active, stat;
    int64_t seconds;
    bool reset;
  };
  // After 1800 s the stat must exceed the limit, twice the active count for 120 and 160; 50
  // against a limit of 50 is not enough. After 3600 s a stat of 300 resets although it is under
  // its limit of 320.
  const Case cases[] = {
      {120, 300, 1800, true},   // limit 240
      {160, 300, 1800, false},  // limit 320
      {160, 300, 3600, true},   // the long interval
      {0, 0, 1800, true},       // no open transactions
      {20, 60, 1800, true},     // below 100: limit 50
      {20, 50, 1800, false},    //
      {0, 1000, 1799, false},   // too early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.active << " " << c.stat << " " << c.seconds);
    // The start of the period is kept in the task, so each row needs a new one.
    CounterTaskFixture fx(Type4);
    TaskActiveStatShm task({fx.Seams(), std::make_shared<FakeShmAccess>()});
    EXPECT_FALSE(task.IsReset(c.active, c.stat));  // first call starts the period
    fx.clock.Advance(c.seconds * 1000);
    EXPECT_EQ(task.IsReset(c.active, c.stat), c.reset);
  }
}

// 60 open in the record against 20 active services is over the limit of 50. Process marks the
// reset as pending, and the next ProcessShm carries it out and clears the mark.
TEST_F(TaskActiveStatShmTest, ProcessAsksResetAndTheNextCycleResets) {
  Configure([](config::Config& c) { c.ActiveStatLogEnabled = true; });
  ShmRecord r{};
  r.active_stat[0] = 60;
  r.current_count = 60;
  shm_->SetRecord(r);
  task_.ProcessShm();
  pack::CounterPack1 pack;
  pack.ActSvcCount = 20;
  task_.Process(pack);  // starts the period
  fx_.clock.Advance(1800 * 1000);
  task_.Process(pack);
  EXPECT_TRUE(task_.ResetPending());
  EXPECT_EQ(LinesWith("KX393-02").size(), 1U);
  task_.ProcessShm();
  EXPECT_FALSE(task_.ResetPending());
  EXPECT_EQ(task_.LastResetTime(), fx_.clock.SystemNow());
  EXPECT_EQ(shm_->Record().active_stat[0], 0);
  EXPECT_EQ(shm_->Record().current_count, 0U);
  EXPECT_EQ(task_.Mirror().MethodCount, 60);  // read in the same hold, before the reset
}

TEST_F(TaskActiveStatShmTest, ActiveStatOffResetsEveryCycleWithoutReading) {
  Configure([](config::Config& c) { c.ActiveStatEnabled = false; });
  // The record is filled again for the second pass; otherwise a reset done on the first cycle
  // alone would pass too.
  for (int i = 0; i < 2; ++i) {
    ShmRecord r{};
    r.active_stat[1] = 9;
    r.tps_count = 9;
    shm_->SetRecord(r);
    task_.ProcessShm();
    EXPECT_EQ(shm_->Record().active_stat[1], 0);
    EXPECT_EQ(shm_->Record().tps_count, 0U);
  }
  EXPECT_EQ(task_.Mirror().HttpcCount, 0);
  EXPECT_EQ(task_.Mirror().TpsCount, 0U);
  pack::CounterPack1 pack;
  task_.Process(pack);
  EXPECT_EQ(pack.ActiveStat, std::vector<int16_t>(5, 0));
  EXPECT_TRUE(task_.ResetPending());
  // Bit 15 of the config word carries this switch; it is set in the 0x107CF7FFFFFEC09F written
  // while the feature is on.
  EXPECT_EQ(shm_->Record().config & (uint64_t{1} << 15), 0U);
}

TEST_F(TaskActiveStatShmTest, ConfigChangeLoggedOnceThenAgain) {
  Configure([](config::Config& c) { c.ActiveStatLogEnabled = true; });
  task_.ProcessShm();
  task_.ProcessShm();
  ASSERT_EQ(LinesWith("KX394").size(), 1U);
  // The logged flag is the config word 0x107CF7FFFFFEC09F in binary, without leading zeros.
  EXPECT_NE(LinesWith("KX394")[0].find(
                "flag=1000001111100111101111111111111111111111111101100000010011111,"),
            std::string::npos)
      << LinesWith("KX394")[0];

  Configure([](config::Config& c) {
    c.ActiveStatLogEnabled = true;
    c.ProfileMethodEnabled = false;
  });
  task_.ProcessShm();
  EXPECT_EQ(LinesWith("KX394").size(), 2U);
  // Turning ProfileMethodEnabled off clears bit 7 alone: the low byte goes from 0x9F to 0x1F.
  EXPECT_EQ(shm_->Record().config, 0x107CF7FFFFFEC01FULL);
}

TEST_F(TaskActiveStatShmTest, FailuresTouchNothing) {
  // A nonzero pattern, so that a stray write of zeros shows as well.
  std::memset(shm_->bytes.data(), 0xAB, shm_->bytes.size());
  shm_->down_ok = false;
  task_.ProcessShm();
  EXPECT_EQ(LinesWith("KX392").size(), 1U);
  for (unsigned char b : shm_->bytes) ASSERT_EQ(b, 0xAB);

  shm_->segment_present = false;
  task_.ProcessShm();
  ASSERT_EQ(LinesWith("KX392-04").size(), 1U);
  EXPECT_NE(LinesWith("KX392-04")[0].find("Not found shmid -1,-1"), std::string::npos);
}

// Refused objects: the lock is never tried, the mirror and the pack carry nothing of the record,
// one line for as long as the same objects stay refused, and the features return with the record.
TEST_F(TaskActiveStatShmTest, RefusedObjectsTurnFeaturesOffAndLogOnce) {
  Configure([](config::Config& c) {
    c.ShmSendMetricsEnabled = true;
    c.ShmTxCounterEnabled = true;
  });
  ShmRecord r{};
  r.active_stat[0] = 7;
  r.tps_count = 3;
  shm_->SetRecord(r);
  task_.ProcessShm();
  ASSERT_EQ(task_.Mirror().MethodCount, 7);

  shm_->refusal = "segment refused: owner uid 65534";
  for (int i = 0; i < 5; ++i) task_.ProcessShm();
  EXPECT_EQ(shm_->downs, 1);
  EXPECT_TRUE(task_.Refused());
  EXPECT_EQ(task_.Mirror().MethodCount, 0);
  EXPECT_EQ(task_.Mirror().TpsCount, 0U);
  pack::CounterPack1 pack;
  task_.Process(pack);
  task_.Process(pack);
  EXPECT_EQ(pack.ActiveStat, std::vector<int16_t>(5, 0));
  EXPECT_TRUE(fx_.Sent().empty());
  ASSERT_EQ(LinesWith("KX392").size(), 1U);
  EXPECT_NE(LinesWith("KX392")[0].find("owner uid 65534"), std::string::npos);

  shm_->refusal = "segment refused: mode 0666";  // other objects: one more line
  task_.ProcessShm();
  task_.ProcessShm();
  EXPECT_EQ(LinesWith("KX392").size(), 2U);

  // The open count of 7 outlived the first cycle, which zeroes the period counters only, and the
  // refusal, so it is back in the pack at once.
  shm_->refusal.clear();
  task_.ProcessShm();
  EXPECT_FALSE(task_.Refused());
  task_.Process(pack);
  EXPECT_EQ(pack.ActiveStat, (std::vector<int16_t>{7, 0, 0, 0, 0}));
  EXPECT_EQ(fx_.Sent().size(), 1U);
  shm_->refusal = "segment refused: mode 0666";  // refused again later: logged again
  task_.ProcessShm();
  EXPECT_EQ(LinesWith("KX392").size(), 3U);
}

TEST_F(TaskActiveStatShmTest, GatesStopCycleAndProcessAndDetach) {
  task_.ProcessShm();
  ASSERT_TRUE(shm_->attached);
  // Counted afresh, because the ungated cycle above already opened the segment.
  shm_->opens = 0;
  Configure([](config::Config& c) {
    c.ShmEnabled = false;
    c.CounterLogEnabled = true;
  });
  task_.ProcessShm();
  EXPECT_FALSE(shm_->attached);
  pack::CounterPack1 pack;
  task_.Process(pack);
  EXPECT_EQ(shm_->opens, 0);
  // One line comes from ProcessShm and one from Process, as each checks the switch itself.
  EXPECT_EQ(LinesWith("KX392-02").size(), 2U);
  Configure([](config::Config& c) {
    c.CounterEnabledActiveStats_ = false;
    c.CounterLogEnabled = true;
  });
  task_.ProcessShm();
  EXPECT_EQ(shm_->opens, 0);
  EXPECT_EQ(LinesWith("KX392-01").size(), 1U);
}

TEST_F(TaskActiveStatShmTest, TxCounterFromTheSecondWindow) {
  Configure([](config::Config& c) { c.ShmTxCounterEnabled = true; });
  auto window = [&](uint32_t tps, uint32_t req, uint64_t resp) {
    ShmRecord r{};
    r.tps_count = tps;
    r.req_count = req;
    r.resp_sum = resp;
    r.satisfied_count = tps;
    shm_->SetRecord(r);
    task_.ProcessShm();
    pack::CounterPack1 pack;
    pack.header.Time = fx_.clock.Now();
    pack.Duration = 5;
    // No real count is -1, so a pack left untouched can be told from one filled with 0.
    pack.ServiceCount = -1;
    task_.Process(pack);
    fx_.clock.Advance(5000);
    return pack;
  };
  EXPECT_EQ(window(10, 10, 100).ServiceCount, -1);  // the first window only starts
  // Rates divide by the Duration of 5: 20 requests give 4 arrivals and 10 transactions give 2 per
  // second. RespTime is the mean, 1000 / 10 = 100.
  const pack::CounterPack1 p = window(10, 20, 1000);
  EXPECT_EQ(p.ServiceCount, 10);
  EXPECT_EQ(p.ServiceTime, 1000);
  EXPECT_EQ(p.ApdexTotal, 10);
  EXPECT_EQ(p.ApdexSatisfied, 10);
  EXPECT_FLOAT_EQ(p.ArrivalRate, 4.0f);
  EXPECT_FLOAT_EQ(p.Tps, 2.0f);
  EXPECT_EQ(p.RespTime, 100);
}

// The cycle task on its own thread against counter windows on this one: every count read by a
// cycle reaches exactly one window (or the mirror's sums still untaken).
TEST_F(TaskActiveStatShmTest, CyclesAndWindowsConcurrent) {
  Configure([](config::Config& c) { c.ShmSendMetricsEnabled = true; });
  shm_->count_per_hold = true;
  task_.Start();
  // Goes on until both 300 windows and 10 holds are reached; otherwise the windows could end
  // before the cycle thread had done anything.
  for (int i = 0; i < 300 || shm_->downs.load() < 10; ++i) {
    pack::CounterPack1 pack;
    task_.Process(pack);
  }
  // Stopped before the sums are compared, since a cycle between the reads of the mirror and of
  // downs would make them disagree.
  task_.Stop();
  int64_t taken = 0;
  for (const auto& p : fx_.Sent()) {
    taken += static_cast<const pack::TagCountPack&>(*p).GetLong("tps_count");
  }
  EXPECT_EQ(taken + task_.Mirror().TpsCount, static_cast<int64_t>(shm_->downs.load()));
}

}  // namespace
}  // namespace tarvek::agent::counter
