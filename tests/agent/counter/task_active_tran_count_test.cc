/*
 * Checks the counter task's walk over the open transactions: at each window it sorts them by age
 * into pack slots, closes those past the lost time and keeps the users of open requests realtime.
 * Transactions enter through the real start handlers, so closing one must take the normal end path
 * and shows in the service meter. Ages are start times set back from the fixture's clock, so no
 * test has to wait.
 */
#include "agent/counter/task_active_tran_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/meter/meter_active_x.h"
#include "agent/trace/tx_handlers.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "tests/agent/counter/counter_task_fixture.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::counter {
namespace {

// The real transaction path (handlers on the trace fixture's router) under the task.
struct ActiveTx : trace::testing::TraceEnvFixture {
  explicit ActiveTx(const std::function<void(config::Config&)>& change = nullptr)
      : TraceEnvFixture(change), change(change) {
    trace::RegisterTxHandlers(router, env);
  }
  // The ended transactions go back to the pool while it still exists.
  ~ActiveTx() { TakeProfiles(); }

  // Opens transaction `txid` whose language-side start lies `age_ms` before the clock.
  void Open(int64_t txid, int64_t age_ms, std::string client = "") {
    auto p = pack::udp::NewUdpTxStartPack();
    p->Txid = txid;
    p->Time = clock.SystemNow() - age_ms;
    p->Host = "web1";
    p->Uri = "/cart";
    p->WClientId = std::move(client);
    p->Process();
    router.Put(p.get());
  }

  // The task is given plain pointers into this fixture, so the fixture must outlive it; the tests
  // declare the task after tx for that.
  std::shared_ptr<TaskActiveTranCount> Task(int16_t app_type = 3) {
    conf.Set([&](config::Config& c) {
      if (change) change(c);
      c.AppType = app_type;
    });
    return NewTaskActiveTranCount(TaskActiveTranCount::Options{
        CounterTaskSeams{conf.Fn(), &clock,
                         [this](std::string_view c, std::string_view t) {
                           lines.push_back(std::string(c) + " " + std::string(t));
                         },
                         [](std::string_view, std::string_view) {}, [](pack::PackPtr) {}},
        &contexts, &active_x, &meter_users, &queries});
  }

  int32_t Ended() { return meter_service.GetBucket()->Totals().Count; }

  const std::function<void(config::Config&)> change;
  meter::MeterActiveX active_x{{conf.Fn(), &clock}};
  testing::FakeQueries queries;
  std::vector<std::string> lines;
};

TEST(TaskActiveTranCountTest, CountsOpenTransactionsByAgeAndClosesTheLostOnceThroughTheTable) {
  ActiveTx tx;
  auto task = tx.Task();
  tx.Open(1, 2'000);
  tx.Open(2, 5'000);
  tx.Open(3, 20'000);
  tx.Open(4, 301'000);
  tx.Open(5, 2'999);
  tx.Open(6, 8'000);

  auto pack = pack::NewCounterPack1();
  task->Process(*pack);
  // 2'000 and 2'999 fall in the first slot, 5'000 in the second, 8'000 and 20'000 in the third.
  // The one at 301'000 is lost and adds to the count alone: 2 + 1 + 2 + 1 = 6.
  EXPECT_EQ(pack->ActSvcSlice, (std::vector<int16_t>{2, 1, 2}));
  EXPECT_EQ(pack->ActSvcCount, 6) << "the lost one counts, in no slot";
  EXPECT_FALSE(tx.contexts.ContainsTxid(4));
  EXPECT_EQ(tx.contexts.Size(), 5);
  EXPECT_EQ(tx.Ended(), 1) << "the lost transaction ended through the normal path";

  auto next = pack::NewCounterPack1();
  task->Process(*next);
  EXPECT_EQ(next->ActSvcCount, 5);
  EXPECT_EQ(tx.Ended(), 1) << "closed once";
}

TEST(TaskActiveTranCountTest, ElapsedExactlyAtTheLostTimeStillCounts) {
  ActiveTx tx;
  auto task = tx.Task();
  tx.Open(1, 300'000);
  auto pack = pack::NewCounterPack1();
  task->Process(*pack);
  EXPECT_EQ(pack->ActSvcSlice, (std::vector<int16_t>{0, 0, 1}));
  EXPECT_TRUE(tx.contexts.ContainsTxid(1));
}

TEST(TaskActiveTranCountTest, AnOpenRequestKeepsItsUserRealtime) {
  ActiveTx tx([](config::Config& c) { c.RealtimeUserThinktimeMax = 1'000; });
  auto task = tx.Task();
  tx.Open(1, 0, "alice");
  tx.Open(2, 0, "bob");
  // Both users are now past the think time of 1'000, so only a refresh at the window can keep one.
  tx.clock.Advance(20'000);
  tx.contexts.RemoveContext(2);  // bob's request ended elsewhere

  auto pack = pack::NewCounterPack1();
  task->Process(*pack);
  EXPECT_EQ(tx.meter_users.GetRealtimeUsers().Cardinality(), 1u)
      << "alice was marked seen at the window, bob aged out";
}

TEST(TaskActiveTranCountTest, GateOffLeavesThePackAndTheTableAlone) {
  ActiveTx tx;
  auto task = tx.Task();
  // Switched off after the task was built, so the gate must be read at the window. Transaction 1
  // is old enough to be closed as lost, so its survival shows that the walk did not run.
  tx.conf.Set([](config::Config& c) {
    c.CounterEnabledAct_ = false;
    c.CounterLogEnabled = true;
  });
  tx.Open(1, 301'000);
  auto pack = pack::NewCounterPack1();
  task->Process(*pack);
  EXPECT_EQ(pack->ActSvcCount, 0);
  EXPECT_TRUE(tx.contexts.ContainsTxid(1));
  EXPECT_EQ(tx.lines, (std::vector<std::string>{"KX311-01 Disable counter, active tran count"}));
}

// The datagram worker opens and ends transactions while the counter task walks the table and
// closes the ones it finds lost.
TEST(TaskActiveTranCountConcurrent, WalksWhileWorkersAddAndRemoveContexts) {
  // The clock is not advanced here, so ages stay as Open set them: 100 is over the lost time of
  // 50, 0 is not.
  ActiveTx tx([](config::Config& c) { c.TraceActiveTransactionLostTime = 50; });
  auto task = tx.Task();
  constexpr int64_t kTx = 2000;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int64_t id = 1; id <= kTx; ++id) {
      tx.Open(id, id % 2 == 0 ? 100 : 0);  // even ones are lost at once
      // An even multiple of 3 may be ended by either thread; whichever comes second must not count
      // it again.
      if (id % 3 == 0) {
        auto end = pack::udp::NewUdpTxEndPack();
        end->Txid = id;
        end->Time = tx.clock.SystemNow();
        end->Host = "web1";
        end->Uri = "/cart";
        tx.router.Put(end.get());
      }
    }
    done = true;
  });
  while (!done.load()) {
    auto pack = pack::NewCounterPack1();
    task->Process(*pack);
    EXPECT_EQ(pack->ActSvcSlice[1] + pack->ActSvcSlice[2], 0);
  }
  worker.join();
  // Closes the even ids opened since the last walk; without it the totals would depend on timing.
  auto last = pack::NewCounterPack1();
  task->Process(*last);
  // Odd ids are never lost; those that are multiples of 3 were ended by the worker.
  constexpr int64_t kOddEnded = kTx / 3 - kTx / 6;
  // 666 - 333 = 333 odd ids were ended, so 1000 - 333 = 667 stay open and 1000 + 333 = 1333 have
  // ended.
  EXPECT_EQ(tx.contexts.Size(), kTx / 2 - kOddEnded);
  EXPECT_EQ(tx.Ended(), kTx / 2 + kOddEnded) << "each even id ended once, lost or not";
}

}  // namespace
}  // namespace tarvek::agent::counter
