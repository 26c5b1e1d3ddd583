/*
 * Runs the CPU, memory and disk queries over fixture directories and stub hooks, and checks both
 * the figures and the lines they log. `SysFixture` ties the host service, the probes and the log
 * to one manual clock, so a test changes the machine by swapping a directory, a swap figure or the
 * clock's sleep hook between calls. The smoke test at the end makes the same calls on the running
 * machine with shortened waits.
 */
#include "agent/util/sys/sys_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/osinfo/cpu_probe.h"
#include "common/base/env.h"
#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::sys {
namespace {

using probe_test::LogRecorder;
using probe_test::OsinfoFixture;
using probe_test::StepClock;

std::string HostFixture(const std::string& name) {
  return (probe_test::SourceDir("util/sys") / "testdata" / name / "proc").string();
}

// A facade over fixtures: the host service on testdata/host, the own probes on the osinfo
// fixtures, a recorded log.
struct SysFixture {
  // `host` is built from `HostOptions` before this body runs, while `probes` and `env` are wired
  // afterwards. They hold pointers into the fixture, and the hooks capture `this`, so a fixture
  // must stay at its address and must not be copied.
  explicit SysFixture(const std::string& host_dir = HostFixture("host"))
      : host(HostOptions(host_dir)) {
    probes.clock = &clock;
    probes.cache = &cache;
    probes.cpu_count = 4;
    probes.loadavg = [](double*, int) { return -1; };
    env.probes = &probes;
    env.host = &host;
    env.log = [this](std::string_view code, std::string_view text) { log(code, text); };
    env.app_type = [] { return int16_t{4}; };
  }

  HostStats::Options HostOptions(const std::string& host_dir) {
    HostStats::Options options;
    options.proc_dir = host_dir;
    options.sysconf = osinfo::SysConf{100, 4096, 1000000};
    // Reads the fixture's fields at call time, so a test can change the swap figures after
    // construction. These fields are declared after `host` and have no values yet while it is
    // being constructed.
    options.swap = [this](uint64_t& total, uint64_t& free) {
      total = swap_total;
      free = swap_free;
      return swap_ok;
    };
    options.clock = &clock;
    return options;
  }

  // Declared ahead of `host`, whose options take its address: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  StepClock clock;
  HostStats host;
  osinfo::RateCounterCache cache;
  osinfo::ProbeEnv probes;
  SysEnv env;
  LogRecorder log;
  uint64_t swap_total = 2u << 30;
  uint64_t swap_free = 512u << 20;
  bool swap_ok = true;
};

// Separates two ways of having no name: a readable table without a model name succeeds with an
// empty string, while an unreadable one is an error that mentions `cpuinfo`.
TEST(SysInfo, CpuTypeIsTheFirstModelName) {
  SysFixture f;
  Result<std::string> type = GetCPUType(f.env);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type.value(), "Fixture CPU @ 3.00GHz");

  SysFixture no_model(HostFixture("host_nomodel"));
  type = GetCPUType(no_model.env);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type.value(), "");

  SysFixture missing(HostFixture("missing"));
  type = GetCPUType(missing.env);
  EXPECT_NE(type.error().find("cpuinfo"), std::string::npos) << type.error();
}

TEST(SysInfo, HostServiceReadsTheDirectoryNamedByHostProc) {
  const std::optional<std::string> saved = LookupEnv("HOST_PROC");
  SetEnv("HOST_PROC", HostFixture("host"));
  StepClock clock;
  HostStats::Options options;
  options.clock = &clock;
  const HostStats host(options);
  // `ProcDir` follows the variable at each call: the same object answers `/proc` once the variable
  // is unset below. The processors must therefore be read before that.
  EXPECT_EQ(host.ProcDir(), HostFixture("host"));
  Result<std::vector<HostProcessor>> processors = host.Processors();
  UnsetEnv("HOST_PROC");
  EXPECT_EQ(host.ProcDir(), "/proc");
  // Restored ahead of the `ASSERT` lines, which leave the test at once on failure and would
  // otherwise leave the variable changed for later tests.
  if (saved) SetEnv("HOST_PROC", *saved);
  ASSERT_TRUE(processors.ok());
  ASSERT_EQ(processors.value().size(), 2u);
  EXPECT_EQ(processors.value()[1].ModelName, "Fixture CPU @ 3.00GHz");
}

TEST(SysInfo, CpuTimesAreMachineSecondsSinceBoot) {
  SysFixture f;
  std::optional<SysCpuInfo> times = GetCPUTimes(f.env);
  ASSERT_TRUE(times);
  EXPECT_DOUBLE_EQ(times->User, 100);
  EXPECT_DOUBLE_EQ(times->Nice, 5);
  EXPECT_DOUBLE_EQ(times->System, 30);
  EXPECT_DOUBLE_EQ(times->Idle, 800);
  EXPECT_DOUBLE_EQ(times->Iowait, 10);
  EXPECT_DOUBLE_EQ(times->Irq, 2);
  EXPECT_DOUBLE_EQ(times->Softirq, 3);
  EXPECT_DOUBLE_EQ(times->Steal, 1);
  EXPECT_DOUBLE_EQ(times->Guest, 0.4);
  EXPECT_DOUBLE_EQ(times->GuestNice, 0.1);
  // 100 + 5 + 30 + 800 + 10 + 2 + 3 + 1 = 951.
  EXPECT_DOUBLE_EQ(times->Total, 951);  // guest times not included

  // No record from the service: the zero record.
  SysFixture missing(HostFixture("missing"));
  times = GetCPUTimes(missing.env);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->Total, 0);
  EXPECT_TRUE(missing.log.Lines().empty());
}

TEST(SysInfo, CpuUtilCopiesTheProbeTotalAndLogsFaults) {
  SysFixture f;
  f.probes.root = OsinfoFixture("cpu/t0");
  // The probe sleeps between its two samples, so swapping the directory inside the sleep makes the
  // first read see `t0` and the second `t1`.
  f.clock.on_sleep = [&] { f.probes.root = OsinfoFixture("cpu/t1"); };
  std::optional<SysCpuInfo> util = GetCPUUtil(f.env);
  ASSERT_TRUE(util);
  EXPECT_DOUBLE_EQ(util->User, 20);
  EXPECT_DOUBLE_EQ(util->Irq, 1);
  EXPECT_DOUBLE_EQ(util->Idle, 60);
  // Stays zero although the shares above are not: the total is taken over from the probe and not
  // summed here.
  EXPECT_EQ(util->Total, 0);
  EXPECT_EQ(util->Guest, 0);

  f.clock.on_sleep = nullptr;
  f.probes.root = OsinfoFixture("missing");
  EXPECT_FALSE(GetCPUUtil(f.env));
  const auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KX832");
  // `rfind` with position 0 is a prefix test. The rest of the line is left open, as it carries the
  // detail of the failed open.
  EXPECT_EQ(lines[0].second.rfind("GetCPUTimes Recoveropen ", 0), 0u) << lines[0].second;
}

TEST(SysInfo, MemoryFiguresFollowTheKernelTables) {
  SysFixture f;
  std::optional<SysMemInfo> memory = GetSysMemInfo(f.env);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->VirtualTotal, 16000000ull * 1024);
  EXPECT_EQ(memory->VirtualFree, 4000000ull * 1024);
  // total - free - buffers - (cached + reclaimable slab)
  EXPECT_EQ(memory->VirtualUsed, 8000000ull * 1024);
  EXPECT_DOUBLE_EQ(memory->VirtualUsedPercent, 50);
  EXPECT_EQ(memory->SwapTotal, 2ull << 30);
  // 2048 MiB - 512 MiB = 1536 MiB in use, and 1536 / 2048 gives the 75 percent below.
  EXPECT_EQ(memory->SwapUsed, (2ull << 30) - (512ull << 20));
  EXPECT_DOUBLE_EQ(memory->SwapUsedPercent, 75);
  EXPECT_EQ(GetMemorySize(f.env), 16000000ull * 1024);

  // A machine without swap: the percentage must come out as 0, not as the NaN of 0 / 0, and this
  // counts as no fault, so the log stays empty.
  f.swap_total = 0;
  f.swap_free = 0;
  memory = GetSysMemInfo(f.env);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->SwapUsedPercent, 0);
  EXPECT_TRUE(f.log.Lines().empty());
}

TEST(SysInfo, UnreadableMemoryFiguresGiveNoRecordAndZeroSize) {
  struct Case {
    bool meminfo;
    bool swap;
  };
  // One source fails at a time. Either failure drops the whole record, so even the memory size
  // becomes 0 when only the swap figures are missing.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SysFixture f(c.meminfo ? HostFixture("host") : HostFixture("missing"));
    f.swap_ok = c.swap;
    EXPECT_FALSE(GetSysMemInfo(f.env));
    EXPECT_EQ(GetMemorySize(f.env), 0u);
    const auto lines = f.log.Lines();
    // The direct call logs the first line. `GetMemorySize` adds two: the KX841 of the record it
    // asks for, then its own KX846.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, "KX841");
    EXPECT_EQ(lines[0].second.rfind(" GetSysMemInfo Recover", 0), 0u);
    EXPECT_EQ(lines[1].first, "KX841");
    EXPECT_EQ(lines[2].first, "KX846");
    EXPECT_EQ(lines[2].second, " GetMemorySize Recoverno memory figures");
  }
}

TEST(SysInfo, DiskUsedPercentOfAnExactMountPoint) {
  SysFixture f;
  f.probes.root = OsinfoFixture("disk/t0");
  // Only the root has figures; a query for another path fails.
  f.probes.statfs = [](const std::string& path, osinfo::FsStat& out) {
    if (path != "/") return false;
    out = osinfo::FsStat{4096, 1000, 500, 500, 10, 5};
    return true;
  };
  // From the first call on, though the root's device has no earlier I/O sample; nothing waits.
  EXPECT_DOUBLE_EQ(GetSysDiskUsedPercent("/", f.env), 50);
  // Time and I/O counters move on here, yet the answer stays 50: the used share does not depend on
  // the difference between two samples.
  f.clock.Advance(1000);
  f.probes.root = OsinfoFixture("disk/t1");
  EXPECT_DOUBLE_EQ(GetSysDiskUsedPercent("/", f.env), 50);
  EXPECT_EQ(GetSysDiskUsedPercent("/srv", f.env), 0);  // inside a mount, not a mount point
  EXPECT_EQ(f.clock.Sleeps(), 0);
  EXPECT_TRUE(f.log.Lines().empty());

  // The result is 0 as for `/srv`, but that case logged nothing. Only the log line tells a read
  // fault from a path that is no mount point.
  f.probes.root = OsinfoFixture("missing");
  EXPECT_EQ(GetSysDiskUsedPercent("/", f.env), 0);
  const auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "KX851");
  EXPECT_EQ(lines[0].second.rfind(" Usage Error path=/,Error=open ", 0), 0u) << lines[0].second;
}

// The real machine, with waits cut to 100 ms of real time.
class ShortWaitClock final : public dateutil::Clock {
 public:
  // Real time, not scaled to the shortened waits: after a requested second is cut to 100 ms, the
  // clock shows about 100 ms elapsed, which is what the counters saw.
  int64_t SystemNow() const override { return dateutil::WallClockMillis(); }
  void Sleep(int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 100)));
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    cv.WaitFor(lock, std::min<int64_t>(ms, 100));
  }
};

TEST(SysInfoSmoke, RealMachineSharesAndMemory) {
  ShortWaitClock clock;
  osinfo::RateCounterCache cache;
  osinfo::ProbeEnv probes;
  probes.clock = &clock;
  probes.cache = &cache;
  HostStats::Options options;
  options.clock = &clock;
  const HostStats host(options);
  SysEnv env;
  env.probes = &probes;
  env.host = &host;
  LogRecorder log;
  env.log = [&](std::string_view code, std::string_view text) { log(code, text); };
  env.app_type = [] { return int16_t{4}; };

  std::optional<SysCpuInfo> util = GetCPUUtil(env);
  // The log is checked for emptiness first, as the message would otherwise index a missing line
  // when no fault was logged.
  ASSERT_TRUE(util) << (log.Lines().empty() ? "" : log.Lines()[0].second);
  // Guest shares are left out because the kernel already counts them within user and nice time.
  // The tolerance allows for rounding.
  const double sum = util->User + util->System + util->Idle + util->Nice + util->Iowait +
                     util->Irq + util->Softirq + util->Steal;
  EXPECT_NEAR(sum, 100, 0.5);

  // Reads the total independently of the code under test. The loop takes the first word of each
  // line and skips the rest; without a `MemTotal:` line, `kb` stays 0 and the assertion stops the
  // test.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  meminfo >> kb;
  ASSERT_GT(kb, 0u);
  std::optional<SysMemInfo> memory = GetSysMemInfo(env);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->VirtualTotal, kb * 1024);
  EXPECT_EQ(GetMemorySize(env), kb * 1024);
  EXPECT_LE(memory->VirtualUsed, memory->VirtualTotal);

  const double disk = GetSysDiskUsedPercent("/", env);
  EXPECT_GE(disk, 0);
  EXPECT_LE(disk, 100);
  EXPECT_TRUE(GetCPUType(env).ok());
}

}  // namespace
}  // namespace tarvek::agent::sys
