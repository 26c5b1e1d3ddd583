#include "agent/counter/task_proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/fault.h"
#include "tests/agent/counter/host_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kPage = 4096;

// Two processes of the application "app" (1 s of CPU each so far), the agent (process 77) and
// another process; the machine has run 10000 ticks.
void WriteProcesses(HostTaskFixture& f) {
  f.WriteProcess(10, "app", 100, 0, 100);
  f.WriteProcess(11, "app", 90, 10, 50);
  f.WriteProcess(30, "other", 500, 0, 10);
  f.WriteProcess(77, "agent", 10, 0, 1000);
  f.WriteCpuTimes({1000, 0, 0, 9000});
}

std::vector<int32_t> Matched(const sys::ProcessCache& cache) {
  std::vector<int32_t> ids;
  for (auto values = cache.MatchedPids.Values(); values->HasMoreElements();) {
    ids.push_back(values->NextInt());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TaskProc, ProcessListDividesCpuTimeByWholeSeconds) {
  HostTaskFixture f;
  WriteProcesses(f);
  f.Configure([](config::Config& config) { config.AppProcessName = "app"; });
  auto task = NewTaskProc(f.env);

  pack::CounterPack1 first;
  task->Process(first);
  EXPECT_EQ(first.Cputime, 0);  // the first sample only
  EXPECT_EQ(first.HeapUse, 150 * kPage);

  // 300 and 200 ms of CPU over 5020 ms, 1000 machine ticks: 500 / 5 whole seconds.
  f.WriteProcess(10, "app", 130, 0, 100);
  f.WriteProcess(11, "app", 100, 20, 50);
  f.WriteCpuTimes({2000, 0, 0, 9000});
  f.clock.Advance(5020);
  pack::CounterPack1 second;
  task->Process(second);
  EXPECT_EQ(second.Cputime, 100);
  EXPECT_FLOAT_EQ(second.CpuProc, 5);
  EXPECT_EQ(second.HeapUse, 150 * kPage);

  // Under one second: no rate this window.
  f.WriteProcess(10, "app", 140, 0, 100);
  f.clock.Advance(800);
  pack::CounterPack1 short_window;
  task->Process(short_window);
  EXPECT_EQ(short_window.Cputime, 0);
  EXPECT_EQ(short_window.HeapUse, 150 * kPage);

  // Every process gone: an empty sample keeps the last one, time included.
  for (int32_t pid : {10, 11, 30, 77}) f.RemoveProcess(pid);
  f.clock.Advance(5000);
  pack::CounterPack1 empty;
  task->Process(empty);
  EXPECT_EQ(empty.Cputime, 0);
  EXPECT_EQ(empty.HeapUse, 0);

  // Back after 10 s in all, 1000 ms more of CPU: 100 a second, not 200.
  WriteProcesses(f);
  f.WriteProcess(10, "app", 240, 0, 100);
  f.WriteProcess(11, "app", 100, 20, 50);
  f.clock.Advance(5000);
  pack::CounterPack1 back;
  task->Process(back);
  EXPECT_EQ(back.Cputime, 100);

  // The self meter: every window, KiB of the agent's resident memory.
  EXPECT_EQ(f.SelfMem(), (std::vector<int64_t>{4000, 4000, 4000, 0, 4000}));
  EXPECT_EQ(f.SelfCpu().size(), 5u);
  EXPECT_TRUE(f.LogLines().empty());
}

TEST(TaskProc, NoApplicationNameReportsZeroAndFeedsTheMeterZero) {
  for (bool meter : {true, false}) {
    HostTaskFixture f;
    WriteProcesses(f);
    f.Configure([&](config::Config& config) { config.MeterSelfEnabled = meter; });
    for (bool psutil : {false, true}) {
      f.Configure([&](config::Config& config) {
        config.MeterSelfEnabled = meter;
        config.ProcessPsutilEnabled = psutil;
      });
      auto task = NewTaskProc(f.env);
      for (int window = 0; window < 3; ++window) {
        pack::CounterPack1 pack;
        task->Process(pack);
        task->WaitCacheFill();
        f.clock.Advance(5000);
        EXPECT_EQ(pack.CpuProc, 0);
        EXPECT_EQ(pack.HeapUse, 0);
        EXPECT_EQ(pack.Cputime, 0);
      }
    }
    EXPECT_EQ(f.SelfCpu(), std::vector<float>(meter ? 6 : 0, 0));
    EXPECT_EQ(f.SelfMem(), std::vector<int64_t>(meter ? 6 : 0, 0));
  }
}

TEST(TaskProc, CacheWarmsUpBeforeMeasuringOverExactMilliseconds) {
  HostTaskFixture f;
  WriteProcesses(f);
  f.Configure([](config::Config& config) {
    config.AppProcessName = "app";
    config.ProcessPsutilEnabled = true;
  });
  auto task = NewTaskProc(f.env);

  // The cache is empty: a background fill, nothing this window.
  pack::CounterPack1 empty;
  task->Process(empty);
  task->WaitCacheFill();
  EXPECT_EQ(empty.HeapUse, 0);
  EXPECT_EQ(Matched(*task->cache()), (std::vector<int32_t>{10, 11}));

  // The first sample: memory, no CPU figures yet.
  f.clock.Advance(5000);
  pack::CounterPack1 first;
  task->Process(first);
  EXPECT_EQ(first.HeapUse, 150 * kPage);
  EXPECT_EQ(first.Cputime, 0);
  EXPECT_EQ(first.CpuProc, 0);

  // 500 ms of the application's CPU and 60 ms of the agent's over 5020 ms on 6 processors.
  f.WriteProcess(10, "app", 130, 0, 100);
  f.WriteProcess(11, "app", 100, 20, 50);
  f.WriteProcess(77, "agent", 16, 0, 1000);
  f.clock.Advance(5020);
  pack::CounterPack1 second;
  task->Process(second);
  EXPECT_EQ(second.Cputime, 99);  // 500 / 5.02
  EXPECT_FLOAT_EQ(second.CpuProc, static_cast<float>(500.0 / (6 * 5020) * 100));
  EXPECT_FLOAT_EQ(f.SelfCpu().back(), static_cast<float>(60.0 / (6 * 5020) * 100));

  // A changed process_cache_reset refills the cache and reports nothing that window.
  f.Configure([](config::Config& config) {
    config.AppProcessName = "app";
    config.ProcessPsutilEnabled = true;
    config.ProcessCacheReset = 7;
  });
  f.clock.Advance(5000);
  pack::CounterPack1 reset;
  task->Process(reset);
  task->WaitCacheFill();
  EXPECT_EQ(reset.HeapUse, 0);
  EXPECT_EQ(f.LogLines(),
            (Lines{{"KX351-05", "ProcessCacheReset changed to 7, init cache async "}}));

  // Measured from the last sample, 10 s before.
  f.WriteProcess(10, "app", 230, 0, 100);
  f.clock.Advance(5000);
  pack::CounterPack1 after;
  task->Process(after);
  EXPECT_EQ(after.Cputime, 100);
}

TEST(TaskProc, FailedCacheFillIsLoggedAndTriedAgain) {
  HostTaskFixture f;
  std::filesystem::remove_all(f.tree.path() + "/proc");
  f.Configure([](config::Config& config) {
    config.AppProcessName = "app";
    config.ProcessPsutilEnabled = true;
  });
  auto task = NewTaskProc(f.env);
  for (int window = 0; window < 2; ++window) {
    pack::CounterPack1 pack;
    task->Process(pack);
    task->WaitCacheFill();
    f.clock.Advance(5000);
  }
  const Lines fill = {{"KX351-07", "osinfo failed, using psutil fallback"},
                      {"KX351-04", "Background cache init: both osinfo and psutil failed"}};
  EXPECT_EQ(f.LogLines(), (Lines{fill[0], fill[1], fill[0], fill[1]}));
}

TEST(TaskProc, GateLinesAndRecovery) {
  HostTaskFixture f;
  WriteProcesses(f);
  f.Configure([](config::Config& config) {
    config.CounterLogEnabled = true;
    config.AppProcessName = "app";
    config.CounterEnabledProc_ = false;
  });
  auto task = NewTaskProc(f.env);
  pack::CounterPack1 off;
  task->Process(off);
  EXPECT_EQ(off.HeapUse, 0);

  f.Configure([](config::Config& config) {
    config.CounterLogEnabled = true;
    config.AppProcessName = "app";
  });
  f.env.add_self_cpu = [](float) { throw Fault("meter down"); };
  auto failing = NewTaskProc(f.env);
  pack::CounterPack1 pack;
  failing->Process(pack);
  EXPECT_EQ(pack.HeapUse, 150 * kPage);  // filled before the meter failed
  EXPECT_EQ(f.LogLines(), (Lines{{"KX351-01", "Disable counter, proc"},
                                 {"KX351-02", "Start counter, proc"},
                                 {"KX351", "TaskProc Recovermeter down"}}));
}

// Background fills run while the counter loop reads the cache; at most one fill at a time.
TEST(TaskProcConcurrent, CacheFillOverlapsProcess) {
  HostTaskFixture f;
  WriteProcesses(f);
  auto task = NewTaskProc(f.env);
  for (int window = 0; window < 20; ++window) {
    f.Configure([&](config::Config& config) {
      config.AppProcessName = "app";
      config.ProcessPsutilEnabled = true;
      config.ProcessCacheReset = window / 4;
    });
    pack::CounterPack1 pack;
    task->Process(pack);
    task->InitCacheFullAsync("app");
    f.clock.Advance(5000);
  }
  task->WaitCacheFill();
  EXPECT_EQ(Matched(*task->cache()), (std::vector<int32_t>{10, 11}));
}

// The real machine: the test program as the application, and as the agent.
TEST(TaskProc, SmokeOverTheRealProc) {
  ShortWaitClock probe_clock;
  HostTaskFixture f;
  sys::HostStats::Options options;
  options.clock = &dateutil::SystemClock();
  const sys::HostStats host(options);
  osinfo::RateCounterCache rates;
  osinfo::ProbeEnv probes;
  probes.clock = &probe_clock;
  probes.cache = &rates;
  f.sys.host = &host;
  f.sys.probes = &probes;
  f.sys.self_pid = getpid();
  std::ifstream status("/proc/self/status");
  std::string line, name;
  while (std::getline(status, line)) {
    if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
  }
  f.Configure([&](config::Config& config) { config.AppProcessName = name; });

  auto task = NewTaskProc(f.env);
  pack::CounterPack1 pack;
  for (int window = 0; window < 2; ++window) {
    task->Process(pack);
    f.clock.Advance(5000);
  }
  EXPECT_GT(pack.HeapUse, 0);
  EXPECT_GE(pack.Cputime, 0);
  EXPECT_GT(f.SelfMem().back(), 0);
  EXPECT_EQ(f.LogLines(), Lines{});
}

}  // namespace
}  // namespace tarvek::agent::counter
