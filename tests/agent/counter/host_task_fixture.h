// Test seams of the process and host counter tasks: a fake /proc tree (written by the test),
// fixture probes over it, a manual local clock, a configuration record, an identity, and
// recorders for the self meter and the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/counter/host_task_env.h"
#include "agent/osinfo/probe_env.h"
#include "agent/util/sys/host_stats.h"
#include "common/base/format.h"
#include "common/base/mutex.h"
#include "tests/agent/osinfo/probe_fixture.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::counter {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The wall clock, whose waits are cut to a short real pause (for probes over the real /proc).
class ShortWaitClock final : public dateutil::Clock {
 public:
  int64_t SystemNow() const override { return dateutil::WallClockMillis(); }
  void Sleep(int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  void WaitFor(MutexLock&, CondVar&, int64_t) override {}
};

struct HostTaskFixture {
  HostTaskFixture() : host(HostOptions(tree.path() + "/proc", probe_clock)) {
    probes.root = tree.path();
    probes.clock = &probe_clock;
    probes.cache = &rates;
    probes.sysconf = kConf;
    // 60 % used at "/", 25 % at the agent home.
    probes.statfs = [](const std::string& path, osinfo::FsStat& out) {
      if (path != "/" && path != "/opt/agent") return false;
      const uint64_t free = path == "/" ? 400 : 750;
      out = {4096, 1000, free, free, 0, 0};
      return true;
    };
    sys.probes = &probes;
    sys.host = &host;
    sys.log = [this](std::string_view code, std::string_view text) { sys_log(code, text); };
    sys.app_type = [] { return int16_t{3}; };
    sys.self_pid = 77;

    identity.IP = 0x0a000001;
    env.config = [this] {
      MutexLock hold(mu);
      return config;
    };
    env.clock = &clock;
    env.sys = std::shared_ptr<const sys::SysEnv>(&sys, [](const sys::SysEnv*) {});  // a member
    env.cpu_count = [] { return 6; };
    env.home = [] { return std::string("/opt/agent"); };
    env.identity = [this] { return std::make_shared<const secure::MasterState>(identity); };
    env.add_self_cpu = [this](float cpu) {
      MutexLock hold(mu);
      self_cpu.push_back(cpu);
    };
    env.add_self_mem = [this](int64_t mem) {
      MutexLock hold(mu);
      self_mem.push_back(mem);
    };
    env.log = [this](std::string_view code, std::string_view text) { log(code, text); };

    // 8 GiB of memory, 3 GiB in use; 1000 bytes of swap, 250 in use.
    WriteMemInfo(8388608, 5242880);
    WriteCpuTimes({1000, 0, 0, 9000});
    tree.Write("proc/uptime", "1000.00 5000.00\n");
    tree.Write("proc/diskstats", "");
    tree.Write("proc/self/mountinfo",
               "22 1 0:40 / / rw,relatime - ext4 /dev/root rw\n"
               "23 22 0:41 / /opt/agent rw,relatime - ext4 /dev/data rw\n");
  }

  static constexpr osinfo::SysConf kConf{100, 4096, 2097152};

  static sys::HostStats::Options HostOptions(const std::string& proc_dir, dateutil::Clock& clock) {
    sys::HostStats::Options options;
    options.proc_dir = proc_dir;
    options.sysconf = kConf;
    options.clock = &clock;
    options.swap = [](uint64_t& total, uint64_t& free) {
      total = 1000;
      free = 750;
      return true;
    };
    return options;
  }

  void Configure(const std::function<void(config::Config&)>& change) {
    auto next = testing::ConfigWith(change);
    MutexLock hold(mu);
    config = std::move(next);
  }

  void WriteMemInfo(int64_t total_kb, int64_t free_kb) {
    tree.Write("proc/meminfo", Sprintf("MemTotal: %d kB\nMemFree: %d kB\nMemAvailable: %d kB\n"
                                       "Buffers: 0 kB\nCached: 0 kB\nSReclaimable: 0 kB\n",
                                       total_kb, free_kb, free_kb));
  }

  // The machine's "cpu" line in ticks: user, nice, system, idle, iowait, irq, softirq, steal.
  void WriteCpuTimes(const std::vector<int64_t>& ticks) {
    std::string line = "cpu ";
    for (size_t i = 0; i < 10; ++i) line += Sprintf(" %d", i < ticks.size() ? ticks[i] : 0);
    tree.Write("proc/stat", line + "\n" + "cpu0" + line.substr(3) + "\nbtime 1699999000\n");
  }

  // A process with its CPU ticks (user, system) and resident pages.
  void WriteProcess(int32_t pid, const std::string& name, int64_t utime, int64_t stime,
                    int64_t rss_pages) {
    const std::string dir = Sprintf("proc/%d/", pid);
    tree.Write(dir + "comm", name + "\n");
    tree.Write(dir + "cmdline", name + std::string(1, '\0'));
    tree.Write(dir + "status", Sprintf("Name:\t%s\nState:\tS (sleeping)\nPPid:\t1\n"
                                       "Uid:\t0\t0\t0\t0\nVmRSS:\t%d kB\n",
                                       name, rss_pages * 4));
    tree.Write(dir + "statm", Sprintf("%d %d 0 0 0 0 0\n", rss_pages * 2, rss_pages));
    // Fields 14 and 15 are the user and system ticks, 22 the start time; 52 fields in all.
    std::string stat = Sprintf("%d (%s) S 1", pid, name);
    for (int field = 5; field <= 52; ++field) {
      const int64_t value = field == 14 ? utime : field == 15 ? stime : field == 22 ? 1000 : 0;
      stat += Sprintf(" %d", value);
    }
    tree.Write(dir + "stat", stat + "\n");
  }

  void RemoveProcess(int32_t pid) {
    std::filesystem::remove_all(tree.path() + Sprintf("/proc/%d", pid));
  }

  Lines LogLines() const { return log.Lines(); }
  std::vector<float> SelfCpu() {
    MutexLock hold(mu);
    return self_cpu;
  }
  std::vector<int64_t> SelfMem() {
    MutexLock hold(mu);
    return self_mem;
  }

  probe_test::TempTree tree;
  probe_test::StepClock probe_clock;  // the probes' one-second waits
  osinfo::RateCounterCache rates;
  osinfo::ProbeEnv probes;
  sys::HostStats host;
  sys::SysEnv sys;
  probe_test::LogRecorder sys_log;
  probe_test::LogRecorder log;
  dateutil::ManualClock clock{1700000000000};  // the tasks' local clock
  secure::MasterState identity;

  Mutex mu;
  std::shared_ptr<const config::Config> config GUARDED_BY(mu) = testing::ConfigWith();
  std::vector<float> self_cpu GUARDED_BY(mu);
  std::vector<int64_t> self_mem GUARDED_BY(mu);

  HostTaskEnv env;
};

}  // namespace tarvek::agent::counter
