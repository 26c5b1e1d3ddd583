#include "common/util/task/periodic_task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/fault.h"
#include "common/util/queue/request_queue.h"

namespace tarvek::task {
namespace {

using std::chrono::steady_clock;

// Turns as a script: each entry is what one turn returns or throws.
TEST(PeriodicTaskTest, TurnsWaitOnTheClockAndFaultsAreHandedOver) {
  dateutil::ManualClock clock(1000);
  std::vector<int64_t> turn_times;
  std::vector<std::string> faults;
  std::atomic<int> exits{0};
  std::string thread_name;
  int turn = 0;

  TaskOptions o;
  o.name = "a-very-long-task-name";
  o.clock = &clock;
  o.first_wait_ms = 5;
  o.turn = [&]() -> Next {
    turn_times.push_back(clock.SystemNow());
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    switch (turn++) {
      case 0:
        return Next::Wait(100);
      case 1:
        throw Fault("bad turn");
      case 2:
        return Next::Now();
      default:
        return Next::End();
    }
  };
  o.on_fault = [&](const std::exception& e) {
    faults.push_back(e.what());
    return Next::Wait(40);
  };
  o.on_exit = [&] { exits.fetch_add(1); };
  PeriodicTask task(o);
  ASSERT_TRUE(task.Start());
  task.Join();

  EXPECT_EQ(turn_times, (std::vector<int64_t>{1005, 1105, 1145, 1145}));
  EXPECT_EQ(faults, (std::vector<std::string>{"bad turn"}));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(thread_name, "a-very-long-tas");  // the first 15 bytes
  EXPECT_FALSE(task.Running());

  // A task that left by End starts anew; a stopped one never does.
  turn = 3;
  ASSERT_TRUE(task.Start());
  task.Join();
  EXPECT_EQ(exits.load(), 2);
  task.Stop();
  EXPECT_FALSE(task.Start());
}

TEST(PeriodicTaskTest, RunTurnHandlesFaultsOnTheCallersThread) {
  dateutil::ManualClock clock;
  TaskOptions o;
  o.name = "t";
  o.clock = &clock;
  o.turn = []() -> Next { throw std::runtime_error("x"); };
  o.on_fault = [](const std::exception&) { return Next::End(); };
  PeriodicTask task(o);
  EXPECT_TRUE(task.RunTurn().end());
  EXPECT_FALSE(task.Running());
}

// On the real clock: Stop cuts a ten-minute wait short, Wake cuts one wait short and the task
// goes on.
TEST(PeriodicTaskConcurrentTest, StopAndWakeCutWaitsShort) {
  std::atomic<int> turns{0};
  TaskOptions o;
  o.name = "waiter";
  o.clock = &dateutil::SystemClock();
  o.turn = [&] {
    turns.fetch_add(1);
    return Next::Wait(600000);
  };
  o.on_fault = [](const std::exception&) { return Next::End(); };
  PeriodicTask task(o);
  const auto start = steady_clock::now();
  ASSERT_TRUE(task.Start());
  while (turns.load() < 1) std::this_thread::yield();
  task.Wake();
  while (turns.load() < 2) std::this_thread::yield();
  EXPECT_TRUE(task.Running());
  task.Stop();
  task.Join();
  EXPECT_EQ(turns.load(), 2);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

// The blocking-take worker shape: every turn waits in a queue take; Stop releases the take.
TEST(PeriodicTaskConcurrentTest, StopReleasesABlockingTake) {
  queue::RequestQueue<std::shared_ptr<int>> q(0);
  std::vector<int> taken;
  std::atomic<int> takes{0};
  TaskOptions o;
  o.name = "worker";
  o.clock = &dateutil::SystemClock();
  o.turn = [&] {
    takes.fetch_add(1);
    if (std::shared_ptr<int> item = q.GetTimeout(600000)) taken.push_back(*item);
    return Next::Now();
  };
  o.on_fault = [](const std::exception&) { return Next::End(); };
  o.interrupt = [&] { q.ReleaseTakers(); };
  PeriodicTask task(o);
  const auto start = steady_clock::now();
  ASSERT_TRUE(task.Start());
  q.Put(std::make_shared<int>(7));
  while (takes.load() < 2) std::this_thread::yield();
  task.Stop();
  task.Join();
  EXPECT_EQ(taken, std::vector<int>{7});
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

// The consumer shape: a turn that took the last item rests through the task's rest option (here
// a queue's rest stretched to minutes), and Stop ends that rest through the released takers.
TEST(PeriodicTaskConcurrentTest, RestGoesThroughTheRestOptionAndStopEndsIt) {
  queue::RequestQueue<std::shared_ptr<int>> q(0);
  std::atomic<int> rests{0};
  std::atomic<int64_t> asked_us{0};
  TaskOptions o;
  o.name = "consumer";
  o.clock = &dateutil::SystemClock();
  o.turn = [&] {
    (void)q.GetTimeout(600000);
    return Next::Rest();
  };
  o.on_fault = [](const std::exception&) { return Next::End(); };
  o.interrupt = [&] { q.ReleaseTakers(); };
  o.rest = [&](std::chrono::microseconds rest) {
    asked_us.store(rest.count());
    rests.fetch_add(1);
    q.RestFor(std::chrono::minutes(10), kRestBatch);
  };
  PeriodicTask task(o);
  const auto start = steady_clock::now();
  ASSERT_TRUE(task.Start());
  q.Put(std::make_shared<int>(7));
  while (rests.load() < 1) std::this_thread::yield();
  task.Stop();
  task.Join();
  EXPECT_EQ(asked_us.load(), kBatchRest.count());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tarvek::task
