/*
 * Runs the host tasks (system figures, their kube variant, heap and pack version) over a prepared
 * tree of proc files and checks the pack fields and log lines they leave. TaskSystemPerf needs two
 * CPU samples, so most of its tests run a first window, write new tick counts, move the clock and
 * run another. The CPU shares come first and the memory, disk, core and address fields follow, so
 * a sample that cannot be used leaves all of those untouched. The last test swaps the prepared
 * tree for the real machine.
 */
#include "agent/counter/task_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/base/fault.h"
#include "common/util/hash/hash.h"
#include "tests/agent/counter/host_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// The fields TaskSystemPerf fills after the CPU figures.
void ExpectNoHostFields(const pack::CounterPack1& pack) {
  EXPECT_EQ(pack.Cpu, 0);
  EXPECT_EQ(pack.Mem, 0);
  EXPECT_EQ(pack.Swap, 0);
  EXPECT_EQ(pack.Disk, 0);
  EXPECT_EQ(pack.CpuCores, 0);
  EXPECT_EQ(pack.HostIp, 0);
}

TEST(TaskSystemPerf, FirstWindowOnlySamplesThenEveryFieldIsPresent) {
  HostTaskFixture f;
  TaskSystemPerf task(f.env);
  pack::CounterPack1 first;
  task.Process(first);
  // One sample gives no difference to measure, so the window ends before the host fields.
  ExpectNoHostFields(first);

  // 10000 ticks later, 400 of them not idle: user 200, system 100, iowait 50, irq 20, steal 30.
  f.WriteCpuTimes({1200, 0, 100, 18600, 50, 20, 0, 30});
  f.clock.Advance(5000);
  pack::CounterPack1 second;
  task.Process(second);
  // Each share is its ticks over all 10000: 400 give 4 percent, the 50 of iowait give 0.5. The
  // total includes waiting, interrupts and steal, and leaves out just the idle ticks.
  EXPECT_FLOAT_EQ(second.Cpu, 4);
  EXPECT_FLOAT_EQ(second.CpuUsr, 2);
  EXPECT_FLOAT_EQ(second.CpuSys, 1);
  EXPECT_FLOAT_EQ(second.CpuWait, 0.5);
  EXPECT_FLOAT_EQ(second.CpuIrq, 0.2);
  EXPECT_FLOAT_EQ(second.CpuSteal, 0.3);
  EXPECT_EQ(second.Mem, 37);  // 3 of 8 GiB: whole percent, not 37.5
  EXPECT_EQ(second.Swap, 25);
  EXPECT_FLOAT_EQ(second.Disk, 25);  // the agent home's file system
  EXPECT_EQ(second.CpuCores, 6);
  EXPECT_EQ(second.HostIp, 0x0a000001);
  EXPECT_FALSE(second.Netstat);
  EXPECT_TRUE(f.LogLines().empty());
}

TEST(TaskSystemPerf, DiskCoresAndHostAddressFollowTheConfiguration) {
  // One row per choice: the application type decides which file system is measured and whether the
  // cores are filled in, while the switch and the meter address decide what goes into HostIp.
  struct Case {
    const char* name;
    int16_t app_type;
    bool metering_uuid;
    const char* meter_ip;
    float disk;
    int32_t cores;
    int32_t host_ip;
  };
  const int32_t ip = 0x0a000001;
  const Case cases[] = {
      {"home", 3, false, "", 25, 6, ip},
      {"root for type 4", 4, false, "", 60, 6, ip},
      {"root for type 21", 21, false, "", 60, 6, ip},
      {"no cores for type 10", 10, false, "", 25, 0, ip},
      {"uuid address", 3, true, "4c4c4544-0042", 25, 6, hash::HashStr("4c4c4544-0042")},
      {"uuid missing", 3, true, "", 25, 6, ip},
      {"uuid off", 3, false, "4c4c4544-0042", 25, 6, ip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTaskFixture f;
    f.Configure([&](config::Config& config) {
      config.AppType = c.app_type;
      config.MeteringUseLinuxUUIDEnabled = c.metering_uuid;
    });
    f.identity.MeterIP = c.meter_ip;
    TaskSystemPerf task(f.env);
    for (int window = 0; window < 3; ++window) {
      pack::CounterPack1 pack;
      // Each window adds 100 busy and 900 idle ticks. Without new ticks the total would not change
      // and the task would stop before the fields under test.
      f.WriteCpuTimes({1000 + window * 100, 0, 0, 9000 + window * 900});
      task.Process(pack);
      f.clock.Advance(5000);
      if (window == 0) continue;
      EXPECT_FLOAT_EQ(pack.Disk, c.disk);
      EXPECT_EQ(pack.CpuCores, c.cores);
      EXPECT_EQ(pack.HostIp, c.host_ip);
    }
  }
}

// The disk figure is in every window that carries the host fields, the first of them included,
// whether the file system's device has an earlier I/O sample or not, and the probe never waits:
// with another mount on a device without I/O counters (nfs) and without one.
TEST(TaskSystemPerf, DiskFigureInEveryWindowWithoutWaiting) {
  for (const bool nfs : {false, true}) {
    SCOPED_TRACE(nfs ? "with an nfs mount" : "block devices only");
    HostTaskFixture f;
    // The device numbers tie the two files together: 0:40 and 0:41 have counters here and are
    // mounted below, while the nfs mount's 0:52 has no line.
    f.tree.Write("proc/diskstats",
                 "   0      40 root 10 0 80 5 20 0 160 7 0 12 12\n"
                 "   0      41 data 1 0 8 1 2 0 16 1 0 3 3\n");
    f.tree.Write("proc/self/mountinfo",
                 std::string("22 1 0:40 / / rw,relatime - ext4 /dev/root rw\n"
                             "23 22 0:41 / /opt/agent rw,relatime - ext4 /dev/data rw\n") +
                     (nfs ? "24 22 0:52 / /mnt/nfs rw - nfs4 server:/export rw\n" : ""));
    TaskSystemPerf task(f.env);
    for (int window = 0; window < 4; ++window) {
      SCOPED_TRACE(window);
      f.WriteCpuTimes({1000 + 100 * window, 0, 0, 9000 + 900 * window});
      pack::CounterPack1 pack;
      task.Process(pack);
      f.clock.Advance(5000);
      if (window > 0) {
        EXPECT_FLOAT_EQ(pack.Disk, 25);
      }
    }
    // The probe has a clock of its own, which counts waits; zero means no window was held up to
    // take a second sample.
    EXPECT_EQ(f.probe_clock.Sleeps(), 0);
    EXPECT_TRUE(f.LogLines().empty());
  }
}

TEST(TaskSystemPerf, NetstatAndFileCountsAreZeroRecordsWhenEnabled) {
  HostTaskFixture f;
  f.Configure([](config::Config& config) {
    config.CounterNetstatEnabled = true;
    config.CounterProcfdEnabled = true;
  });
  TaskSystemPerf task(f.env);
  pack::CounterPack1 pack;
  // Set to a value other than zero, so the 0 at the end proves that the task wrote the field.
  pack.ProcFd = 9;
  task.Process(pack);
  EXPECT_FALSE(pack.Netstat);
  f.WriteCpuTimes({1100, 0, 0, 9900});
  f.clock.Advance(5000);
  task.Process(pack);
  // The record exists with all counts at zero, which differs from the first window, where no
  // record was made at all.
  ASSERT_TRUE(pack.Netstat);
  EXPECT_EQ(pack.Netstat->Est + pack.Netstat->FinW + pack.Netstat->TimW + pack.Netstat->CloW, 0);
  EXPECT_EQ(pack.ProcFd, 0);
}

TEST(TaskSystemPerf, UnusableSamplesEndTheWindowAndKeepTheOldSample) {
  HostTaskFixture f;
  TaskSystemPerf task(f.env);
  pack::CounterPack1 pack;
  task.Process(pack);

  const int64_t start = f.clock.SystemNow();
  // Unchanged times: no ticks in between.
  f.clock.Set(start + 5000);
  // Time has moved by 5 s but the tick counts have not, so a share would mean dividing by zero.
  task.Process(pack);
  ExpectNoHostFields(pack);
  // The local clock stands still, then goes back.
  f.WriteCpuTimes({1100, 0, 0, 9900});
  // The message below says dTime=0, which holds only if the time kept is still that of the first
  // window. Had the window at 5 s replaced it, the difference would be -5000.
  f.clock.Set(start);
  task.Process(pack);
  f.clock.Set(start - 1000);
  task.Process(pack);
  ExpectNoHostFields(pack);
  EXPECT_EQ(f.LogLines(), (Lines{{"KX381-04", "TaskSystemPerf invalid totalDelta=0"},
                                 {"KX381-03", "TaskSystemPerf invalid dTime=0"},
                                 {"KX381-03", "TaskSystemPerf invalid dTime=-1000"}}));

  // Measured from the first sample: 100 busy of 1000.
  f.clock.Set(start + 10000);
  task.Process(pack);
  // The ticks went from 1000 and 9000 to 1100 and 9900. Had one of the two bad windows stored the
  // new counts, this one would find no difference and fail again.
  EXPECT_FLOAT_EQ(pack.Cpu, 10);
  EXPECT_EQ(pack.Mem, 37);
}

TEST(TaskSystemPerf, UtilisationBreakdownFillsTheFirstWindow) {
  HostTaskFixture f;
  // With this switch off the figures come from a probe that waits between two samples of its own,
  // so the very first window can be filled.
  f.Configure([](config::Config& config) { config.CpuPsutilEnabled = false; });
  // The probe takes two samples one second of its clock apart.
  f.probe_clock.on_sleep = [&] { f.WriteCpuTimes({1040, 0, 0, 9960}); };
  TaskSystemPerf task(f.env);
  pack::CounterPack1 pack;
  task.Process(pack);
  EXPECT_FLOAT_EQ(pack.Cpu, 4);
  EXPECT_FLOAT_EQ(pack.CpuUsr, 4);
  EXPECT_EQ(pack.Mem, 37);
  EXPECT_EQ(pack.CpuCores, 6);

  // No ticks since the last sample: no shares, and nothing after them.
  f.probe_clock.on_sleep = nullptr;
  pack::CounterPack1 idle;
  task.Process(idle);
  ExpectNoHostFields(idle);
  EXPECT_EQ(f.LogLines(), (Lines{{"KX381-04", "TaskSystemPerf invalid totalDelta=0"}}));
}

TEST(TaskSystemPerfKube, ProcessorsAndAddressOnly) {
  HostTaskFixture f;
  // Type 10 is the one for which TaskSystemPerf leaves the cores at 0; here they are filled in.
  // One window is enough, as no CPU share is measured.
  f.Configure([](config::Config& config) { config.AppType = 10; });
  TaskSystemPerfKube task(f.env);
  pack::CounterPack1 pack;
  task.Process(pack);
  EXPECT_EQ(pack.CpuCores, 6);
  EXPECT_EQ(pack.HostIp, 0x0a000001);
  EXPECT_EQ(pack.Cpu, 0);
  EXPECT_EQ(pack.Mem, 0);
  EXPECT_EQ(pack.Disk, 0);
}

TEST(TaskHeapMem, TotalMemoryInBytesOrKibibytesByVersion) {
  struct Case {
    uint8_t version;
    int64_t heap_tot;
    int64_t heap_use;
  };
  // Versions 2 and 1 carry bytes. Version 0 carries KiB: 8 GiB becomes 8388608, and 5000 bytes
  // become 4, since 4.88 is cut off and not rounded.
  for (const Case& c : {Case{2, 8 * kGiB, 5000}, Case{1, 8 * kGiB, 5000}, Case{0, 8388608, 4}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    HostTaskFixture f;
    f.Configure([&](config::Config& config) { config.CounterVersion = c.version; });
    pack::CounterPack1 pack;
    pack.HeapUse = 5000;
    // A leftover value that has to be gone at the end, whatever the version.
    pack.HeapPerm = 77;
    TaskHeapMem(f.env).Process(pack);
    TaskPackVersion(f.env).Process(pack);
    EXPECT_EQ(pack.Version, c.version);
    EXPECT_EQ(pack.HeapTot, c.heap_tot);
    EXPECT_EQ(pack.HeapUse, c.heap_use);
    EXPECT_EQ(pack.HeapPerm, 0);
  }
}

TEST(HostCounterTasks, GatesLogTheirLinesAndClosedGatesLeaveThePack) {
  // The on and off lines differ in the number after the task's code, 02 for open and 01 for
  // closed. `close` is a plain function pointer, so the lambdas in the table cannot capture
  // anything.
  struct Case {
    const char* task;
    void (*close)(config::Config&);
    Lines on;
    Lines off;
  };
  const Case cases[] = {
      {"TaskHeapMem",
       [](config::Config& c) { c.CounterEnabledHeap_ = false; },
       {{"KX331-02", "Start counter, heap"}},
       {{"KX331-01", "Disable counter, heap"}}},
      {"TaskSystemPerf",
       [](config::Config& c) { c.CounterEnabledSysPerf_ = false; },
       {{"KX381-02", "Start counter, system perf"}},
       {{"KX381-01", "Disable counter, system perf"}}},
      {"TaskSystemPerfKube",
       [](config::Config& c) { c.CounterEnabledSysPerfKube_ = false; },
       {{"KX382-02", "Start counter, system perf kube"}},
       {{"KX382-01", "Disable counter, system perf kube"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    for (bool open : {true, false}) {
      HostTaskFixture f;
      f.Configure([&](config::Config& config) {
        config.CounterLogEnabled = true;
        if (!open) c.close(config);
      });
      std::unique_ptr<Task> task;
      if (std::string(c.task) == "TaskHeapMem") task = std::make_unique<TaskHeapMem>(f.env);
      if (std::string(c.task) == "TaskSystemPerf") task = std::make_unique<TaskSystemPerf>(f.env);
      if (std::string(c.task) == "TaskSystemPerfKube") {
        task = std::make_unique<TaskSystemPerfKube>(f.env);
      }
      pack::CounterPack1 pack;
      // Two windows, because TaskSystemPerf only samples in the first. The gate line is logged in
      // both, hence the doubled line in the expectation.
      for (int window = 0; window < 2; ++window) {
        f.WriteCpuTimes({1000 + window * 100, 0, 0, 9000 + window * 900});
        task->Process(pack);
        f.clock.Advance(5000);
      }
      const Lines& line = open ? c.on : c.off;
      EXPECT_EQ(f.LogLines(), (Lines{line[0], line[0]}));
      // One check serves all three tasks: the heap task fills HeapTot and the other two fill
      // CpuCores, so either being set means that the open task did its work.
      EXPECT_EQ(pack.HeapTot != 0 || pack.CpuCores != 0, open);
    }
  }
}

TEST(HostCounterTasks, ProbeFailuresGiveTheRecoveryLine) {
  HostTaskFixture f;
  // Without this file both the heap task and the second half of TaskSystemPerf fail, each under
  // its own code.
  std::filesystem::remove(f.tree.path() + "/proc/meminfo");
  pack::CounterPack1 pack;
  TaskHeapMem(f.env).Process(pack);
  EXPECT_EQ(pack.HeapTot, 0);

  TaskSystemPerf perf(f.env);
  perf.Process(pack);  // first sample
  f.WriteCpuTimes({1100, 0, 0, 9900});
  f.clock.Advance(5000);
  perf.Process(pack);
  EXPECT_FLOAT_EQ(pack.Cpu, 10);  // filled before the memory figures failed
  // The cores come after the memory figures, so the failure cuts them off.
  EXPECT_EQ(pack.CpuCores, 0);

  std::filesystem::remove(f.tree.path() + "/proc/stat");
  // A new task has no earlier sample, so this failure happens while it takes its first one.
  TaskSystemPerf no_cpu(f.env);
  no_cpu.Process(pack);

  f.env.identity = []() -> std::shared_ptr<const secure::MasterState> {
    throw Fault("identity gone");
  };
  TaskSystemPerfKube(f.env).Process(pack);
  // Still 0 after the earlier failures, so this task set it, and it did so before asking for the
  // identity that throws.
  EXPECT_EQ(pack.CpuCores, 6);

  EXPECT_EQ(f.LogLines(), (Lines{{"KX331", "process Recoverno memory figures"},
                                 {"KX381", "process Recoverno memory figures"},
                                 {"KX381", "process Recoverno CPU times"},
                                 {"KX382", "process Recoveridentity gone"}}));
}

// The real machine: two windows over /proc and the root file system.
TEST(HostCounterTasks, SmokeOverTheRealProc) {
  HostTaskFixture f;
  sys::HostStats::Options options;
  options.clock = &dateutil::SystemClock();
  // The fixture only holds pointers to this and the objects below, so they have to live as long as
  // the tasks that use them. The task is declared after them and goes first.
  const sys::HostStats host(options);
  f.sys.host = &host;
  ShortWaitClock probe_clock;
  osinfo::RateCounterCache rates;
  osinfo::ProbeEnv probes;
  probes.clock = &probe_clock;
  probes.cache = &rates;
  f.sys.probes = &probes;
  f.env.cpu_count = [] { return osinfo::StartCpuCount(); };
  f.Configure([](config::Config& config) { config.AppType = 4; });

  TaskSystemPerf task(f.env);
  pack::CounterPack1 pack;
  task.Process(pack);
  // Two clocks are involved: the kernel's tick counts need real time to move, and the task's own
  // clock is advanced by hand. Either one standing still would add an "invalid" line and fail the
  // empty log check.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  f.clock.Advance(5000);
  task.Process(pack);
  TaskHeapMem(f.env).Process(pack);
  EXPECT_EQ(f.LogLines(), Lines{});
  EXPECT_GE(pack.Cpu, 0);
  EXPECT_LE(pack.Cpu, 100);
  // A whole percent: a large, idle host can round down to 0.
  EXPECT_GE(pack.Mem, 0);
  EXPECT_LE(pack.Mem, 100);
  EXPECT_GE(pack.Disk, 0);
  EXPECT_EQ(pack.CpuCores, osinfo::StartCpuCount());
  EXPECT_GT(pack.HeapTot, 0);
}

}  // namespace
}  // namespace tarvek::agent::counter
