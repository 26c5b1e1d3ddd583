#include "agent/osinfo/process_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::osinfo {
namespace {

using probe_test::OsinfoFixture;
using probe_test::StepClock;
using probe_test::TempTree;

constexpr int64_t kStartMs = 1700000000000;

// A probe over the process fixtures: t0, then t1 at the first wait. 100 ticks a second, 4 KiB
// pages, 1,000,000 physical pages.
struct ProcessFixture {
  ProcessFixture() {
    env.root = OsinfoFixture("proc/t0");
    env.clock = &clock;
    env.cache = &cache;
    env.sysconf = SysConf{100, 4096, 1000000};
    clock.on_sleep = [this] { env.root = OsinfoFixture("proc/t1"); };
  }

  RateCounterCache cache;
  StepClock clock{kStartMs};
  ProbeEnv env;
};

const ProcessPerfInfo* Find(const std::vector<ProcessPerfInfo>& list, int32_t pid) {
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const ProcessPerfInfo& p) { return p.Pid == pid; });
  return at == list.end() ? nullptr : &*at;
}

TEST(ProcessProbe, SnapshotReadsEveryFileAndLeavesKernelThreadsOut) {
  ProcessFixture f;
  const ProcessSnapshot snapshot = MeasureProcessPerformance(f.env);
  std::vector<std::string> pids;
  for (const auto& [pid, info] : snapshot) pids.push_back(pid);
  // Process 2 and its child 3 are left out; the numeric file "12345" is not a process.
  EXPECT_EQ(pids, (std::vector<std::string>{"1", "100", "200", "300", "500"}));

  // The name holds a blank and ") (": the stat fields count from the last ')'.
  const ProcessInfo& app = snapshot.at("100");
  EXPECT_EQ(app.Pid, 100);
  EXPECT_EQ(app.PPid, 1);
  EXPECT_EQ(app.Cmd1, "my) (app");
  EXPECT_EQ(app.Cmd2, "/usr/bin/my app --flag ");
  EXPECT_EQ(app.State, "S (sleeping)");
  EXPECT_EQ(app.User, "alice");  // the later passwd line of uid 1000 wins
  EXPECT_DOUBLE_EQ(app.Cpu, 150);
  EXPECT_EQ(app.Timestamp, kStartMs / 1000);
  // Now - whole seconds of uptime (5000) + 300000 ticks / 100.
  EXPECT_EQ(app.CreateTime, kStartMs / 1000 - 5000 + 3000);
  EXPECT_EQ(app.MemoryBytes, 250 * 4096);
  EXPECT_FLOAT_EQ(app.MemoryPercent, static_cast<float>(250.0 * 4096 / (4096.0 * 1000000) * 100));
  EXPECT_EQ(app.SharedMemory, 100 * 4096);
  EXPECT_EQ(app.ReadBytes, 1000);
  EXPECT_EQ(app.TotalCpuTime, 9500);

  const ProcessInfo& worker = snapshot.at("200");
  EXPECT_EQ(worker.User, "");      // uid 4242 has no passwd entry
  EXPECT_EQ(worker.ReadBytes, 0);  // no io file
  EXPECT_EQ(snapshot.at("1").User, "root");
}

TEST(ProcessProbe, FirstCallWaitsOnceAndRatesTheTwoNewSnapshots) {
  ProcessFixture f;
  const std::vector<ProcessPerfInfo> list = GetProcessPerfList(f.env);
  EXPECT_EQ(f.clock.Sleeps(), 1);

  // 50 ticks out of 400 machine ticks; 2000 bytes read in one second.
  const ProcessPerfInfo* app = Find(list, 100);
  ASSERT_NE(app, nullptr);
  EXPECT_FLOAT_EQ(app->Cpu, 12.5f);
  EXPECT_FLOAT_EQ(app->ReadBps, 2000);
  EXPECT_FLOAT_EQ(app->WriteBps, 4096);
  EXPECT_EQ(app->MemoryBytes, 250 * 4096);
  EXPECT_EQ(app->MemoryShared, 100 * 4096);
  EXPECT_EQ(app->Cmd1, "my) (app");
  EXPECT_EQ(app->User, "alice");
  EXPECT_EQ(app->PPid, 1);

  // Unreadable io file: zero byte rates, still listed.
  const ProcessPerfInfo* worker = Find(list, 200);
  ASSERT_NE(worker, nullptr);
  EXPECT_FLOAT_EQ(worker->Cpu, 5);
  EXPECT_EQ(worker->ReadBps, 0);

  EXPECT_NE(Find(list, 1), nullptr);
  EXPECT_EQ(Find(list, 2), nullptr);
  EXPECT_EQ(Find(list, 3), nullptr);
  EXPECT_EQ(Find(list, 300), nullptr);  // exec between the snapshots
  EXPECT_EQ(Find(list, 400), nullptr);  // new
  EXPECT_EQ(Find(list, 500), nullptr);  // ended

  // The wait's snapshot was not saved: the next call compares t1 with the t0 snapshot.
  auto saved = f.cache.Load<ProcessSnapshot>(kProcessCacheKey);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->count("500"), 1u);
  const std::vector<ProcessPerfInfo> next = GetProcessPerfList(f.env);
  EXPECT_EQ(f.clock.Sleeps(), 1);
  ASSERT_NE(Find(next, 100), nullptr);
  EXPECT_FLOAT_EQ(Find(next, 100)->Cpu, 12.5f);
}

TEST(ProcessProbe, ZeroSpansGiveZeroRates) {
  ProcessFixture f;
  const ProcessSnapshot before = MeasureProcessPerformance(f.env);
  f.env.root = OsinfoFixture("proc/t1");  // same second of the clock
  const ProcessSnapshot after = MeasureProcessPerformance(f.env);
  const std::vector<ProcessPerfInfo> list = GetProcessPerfList(&before, after);
  ASSERT_NE(Find(list, 100), nullptr);
  EXPECT_EQ(Find(list, 100)->ReadBps, 0);
  EXPECT_FLOAT_EQ(Find(list, 100)->Cpu, 12.5f);

  const std::vector<ProcessPerfInfo> same = GetProcessPerfList(&after, after);
  ASSERT_NE(Find(same, 100), nullptr);
  EXPECT_EQ(Find(same, 100)->Cpu, 0);  // machine ticks did not advance
  EXPECT_TRUE(GetProcessPerfList(nullptr, after).empty());
}

TEST(ProcessProbe, MissingMachineTotalEmptiesTheSnapshot) {
  TempTree tree;
  tree.Write("proc/stat", "intr 1 2 3\n");
  tree.Write("proc/7/status", "Name:\tx\nPPid:\t1\n");
  ProcessFixture f;
  f.env.root = tree.path();
  Result<int64_t> total = GetTotalCpuTime(f.env);
  EXPECT_EQ(total.error(), "cannot parse /proc/stat for total cpu time ");
  EXPECT_TRUE(MeasureProcessPerformance(f.env).empty());

  // An empty snapshot is saved like any other; with nothing in common the call waits once.
  EXPECT_TRUE(GetProcessPerfList(f.env).empty());
  EXPECT_EQ(f.clock.Sleeps(), 1);
  EXPECT_NE(f.cache.Load<ProcessSnapshot>(kProcessCacheKey), nullptr);
}

TEST(ProcessProbeConcurrent, CallersShareTheCachedSnapshot) {
  RateCounterCache cache;
  StepClock clock{kStartMs};
  ProbeEnv env;
  env.root = OsinfoFixture("proc/t0");
  env.clock = &clock;
  env.cache = &cache;
  env.sysconf = SysConf{100, 4096, 1000000};
  std::vector<size_t> sizes(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&, i] { sizes[i] = GetProcessPerfList(env).size(); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t size : sizes) EXPECT_EQ(size, 5u);
}

}  // namespace
}  // namespace tarvek::agent::osinfo
