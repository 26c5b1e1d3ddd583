/*
 * Checks the two tasks whose figures come from the Python side: active call counts, which arrive
 * as answers on a queue, and connection pool counts, which arrive through a meter. Each task sends
 * a query on a timer and fills the counter pack in Process. Most tests call the timer and
 * collector turns by hand on a test clock, which makes each step exact. The rest start the real
 * threads with Init and wait for an effect to show.
 */
#include "agent/counter/task_language_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/lang/pack/counter_pack1.h"
#include "tests/agent/counter/counter_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

// Waits in real time, a fraction of a second at most, until `done` holds.
template <typename F>
bool Eventually(F done) {
  // Measured on the real steady clock, because background threads need real time whatever the test
  // clock says. The limit of 5 s is spent only when the condition never holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes over the base constructors so that a test can pass its own configuration. The queue, the
// query counter and the pool meter are shared with the tasks by address, so the tasks must be gone
// before this object is.
struct LanguageSide : testing::CounterTaskFixture {
  using testing::CounterTaskFixture::CounterTaskFixture;

  void Answer(activestats::ActiveStats counts) {
    // A queue that refuses the answer fails the test here, rather than as a wrong sum later.
    ASSERT_TRUE(chan.Put(std::make_shared<const activestats::ActiveStats>(counts)));
  }
  std::vector<int16_t> Window(Task& task) {
    auto pack = pack::NewCounterPack1();
    task.Process(*pack);
    return pack->ActiveStat;
  }

  activestats::ActiveStatsQueue chan{activestats::kActiveStatsCapacity, &clock};
  testing::FakeQueries queries;
  meter::MeterConnPool pools{{conf.Fn(), &clock}};
};

TEST(TaskActiveStatsForPythonTest,
     TheQueryLeavesFourSecondsAfterAPackAndTheNextPackSumsTheAnswers) {
  LanguageSide s;
  TaskActiveStatsForPython task({s.Seams(), &s.chan, &s.queries});
  s.Answer({9, 9, 9, 9, 9});
  task.CollectTurn();  // a stale answer, dropped when the query leaves

  // This pack also starts the wait of four seconds for the next query.
  EXPECT_EQ(s.Window(task), (std::vector<int16_t>{9, 9, 9, 9, 9}));
  s.clock.Advance(3'999);
  task.QueryTurn();
  EXPECT_EQ(s.queries.active_stats.load(), 0) << "not due yet";
  s.clock.Advance(1);
  // The query leaves and the slots go back to zero; the second call finds nothing due until
  // another pack has been made.
  task.QueryTurn();
  task.QueryTurn();
  EXPECT_EQ(s.queries.active_stats.load(), 1) << "once per pack";

  s.Answer({1, 0, 2, 0, 0});
  s.Answer({1, 0, 2, 0, 0});
  task.CollectTurn();
  task.CollectTurn();
  task.CollectTurn();  // nothing more: waits out its 100 ms
  s.clock.Advance(1'000);
  // 1 + 1 and 2 + 2 from the two answers, with no trace of the earlier nines.
  EXPECT_EQ(s.Window(task), (std::vector<int16_t>{2, 0, 4, 0, 0}));
}

TEST(TaskActiveStatsForPythonTest, SlotsWrapAt16Bits) {
  LanguageSide s;
  TaskActiveStatsForPython task({s.Seams(), &s.chan, &s.queries});
  s.Answer({32767, -32768, 0, 0, 1});
  s.Answer({1, -1, 0, 0, 1});
  task.CollectTurn();
  task.CollectTurn();
  // 32767 + 1 wraps to -32768 and -32768 - 1 wraps to 32767, while the last slot adds up plainly
  // to 2.
  EXPECT_EQ(s.Window(task), (std::vector<int16_t>{-32768, 32767, 0, 0, 2}));
}

TEST(TaskActiveStatsForPythonTest, GateOffStillSchedulesTheQueryButFillsNothing) {
  LanguageSide s([](config::Config& c) {
    c.CounterEnabledActiveStats_ = false;
    c.CounterLogEnabled = true;
  });
  TaskActiveStatsForPython task({s.Seams(), &s.chan, &s.queries});
  s.Answer({1, 1, 1, 1, 1});
  task.CollectTurn();
  EXPECT_EQ(s.Window(task), (std::vector<int16_t>{0, 0, 0, 0, 0}));
  s.clock.Advance(4'000);
  task.QueryTurn();
  EXPECT_EQ(s.queries.active_stats.load(), 1);
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"print KX313-01 Disable counter, active_stats"}));
}

TEST(TaskActiveStatsForPythonTest, InitRunsTheCollectorAndTheTimerUntilStop) {
  LanguageSide s;
  TaskActiveStatsForPython task({s.Seams(), &s.chan, &s.queries});
  task.Init();
  // A second call has to be harmless.
  task.Init();
  s.Window(task);
  // An exact count can be waited for because one pack leads to one query, so the number does not
  // run past 1.
  EXPECT_TRUE(Eventually([&] { return s.queries.active_stats.load() == 1; }));
  s.Answer({1, 2, 3, 4, 5});
  EXPECT_TRUE(Eventually([&] { return s.chan.Size() == 0; })) << "the collector took it";
  task.Stop();
  s.Answer({1, 2, 3, 4, 5});
  // The answer stays in the queue, since no collector is left to take it.
  EXPECT_EQ(s.chan.Size(), 1) << "stopped";
}

// The collector, the timer and Process share the slots: every answer adds one to all five and
// the timer zeroes all five, so a pack whose slots differ saw a torn update.
TEST(TaskActiveStatsForPythonConcurrent, CollectorTimerAndProcessShareTheSlots) {
  LanguageSide s;
  TaskActiveStatsForPython task({s.Seams(), &s.chan, &s.queries});
  task.Init();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done.load())
      s.chan.Put(std::make_shared<const activestats::ActiveStats>(
          activestats::ActiveStats{1, 1, 1, 1, 1}));
  });
  for (int i = 0; i < 2000; ++i) {
    const std::vector<int16_t> counts = s.Window(task);
    ASSERT_EQ(counts.size(), 5u);
    // Sums beyond 16 bits do no harm here, because all five slots wrap at the same step.
    for (const int16_t c : counts) EXPECT_EQ(c, counts[0]);
  }
  // The windows can all pass before the timer's first 100 ms turn; its query still comes.
  EXPECT_TRUE(Eventually([&] { return s.queries.active_stats.load() > 0; }));
  done = true;
  // The flag must be set before the join, or the producer would never leave its loop.
  producer.join();
  task.Stop();
}

TEST(TaskDbPoolForPythonTest, QueriesAtOnceThenEveryFiveSeconds) {
  LanguageSide s;
  TaskDbPoolForPython task({s.Seams(), &s.pools, &s.queries});
  // No pack is needed first, unlike the active call query: the first turn asks at once, and the
  // wait of 5 s counts from there.
  task.QueryTurn();
  EXPECT_EQ(s.queries.db_pool.load(), 1);
  s.clock.Advance(4'999);
  task.QueryTurn();
  EXPECT_EQ(s.queries.db_pool.load(), 1);
  s.clock.Advance(1);
  task.QueryTurn();
  EXPECT_EQ(s.queries.db_pool.load(), 2);
}

TEST(TaskDbPoolForPythonTest, ThePackTakesTheWindowsPoolCounts) {
  LanguageSide s;
  TaskDbPoolForPython task({s.Seams(), &s.pools, &s.queries});
  s.pools.AddDBConnPool(7, 3, 5);
  s.pools.AddDBConnPool(-2, 1, 0);
  auto pack = pack::NewCounterPack1();
  task.Process(*pack);
  ASSERT_NE(pack->DbNumActive, nullptr);
  ASSERT_NE(pack->DbNumIdle, nullptr);
  EXPECT_EQ(pack->DbNumActive->Get(7), 3);
  EXPECT_EQ(pack->DbNumIdle->Get(7), 5);
  EXPECT_EQ(pack->DbNumActive->Get(-2), 1);
  // Active and idle over both pools: 3 + 5 + 1 + 0.
  EXPECT_EQ(pack->DbcCount(), 9);

  s.pools.AddDBConnPool(7, 100, 100);  // goes to the next window
  EXPECT_EQ(pack->DbNumActive->Get(7), 3);
  auto next = pack::NewCounterPack1();
  task.Process(*next);
  // 100 + 100 without the 9 from before, so the first Process took those counts out of the meter.
  EXPECT_EQ(next->DbcCount(), 200);
}

TEST(TaskDbPoolForPythonTest, InitQueriesAtOnceUntilStop) {
  LanguageSide s;
  TaskDbPoolForPython task({s.Seams(), &s.pools, &s.queries});
  task.Init();
  EXPECT_TRUE(Eventually([&] { return s.queries.db_pool.load() >= 1; }));
  task.Stop();
  // Read after Stop, so a late turn of the timer cannot change the number between the two
  // readings.
  const int after = s.queries.db_pool.load();
  task.Init();  // never again
  EXPECT_EQ(s.queries.db_pool.load(), after);
}

}  // namespace
}  // namespace tarvek::agent::counter
