// HostStats: the host-statistics service of the system information facade, read from the kernel
// tables under the directory named by HOST_PROC ("/proc" when unset, looked up at every call).
//
// - Processors: one entry per "processor" block of cpuinfo, with its "model name" (empty when the
//   block has none).
// - CpuTimes: one record for the whole machine, the "cpu" line of stat in seconds (ticks / clock
//   rate): user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice.
// - VirtualMemory: meminfo values (kB x 1024); used = total - free - buffers - (cached +
//   reclaimable slab), 0 when those exceed the total; used percent = used / total x 100.
// - SwapMemory: total and free from sysinfo(2); used = total - free; percent 0 without swap.
// - Processes: the numeric entries of the directory, in ascending id order. A process's name is
//   its comm; when that is empty or 15 characters or longer, the status "Name:"; when that is
//   longer than 14 characters and the process has a command line, the base name of the first
//   command-line word if that begins with the status name, else the whole first word. CPU times
//   are user, system and block-I/O delay ticks (stat fields 14, 15, 42) in seconds; the CPU
//   percent is that sum x 100 / seconds since the process started (one processor = 100).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/osinfo/probe_env.h"
#include "common/base/result.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::sys {

struct HostProcessor {
  std::string ModelName;
};

struct HostCpuTimes {
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

struct HostVirtualMemory {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct HostSwapMemory {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

// Cumulative seconds of one process.
struct HostProcessTimes {
  double User = 0;
  double System = 0;
  double Iowait = 0;  // block-I/O delay

  double Total() const { return User + System + Iowait; }
  // The total in whole milliseconds (rounded).
  int64_t TotalMillis() const;
};

class HostStats {
 public:
  struct Options {
    std::string proc_dir;                    // HOST_PROC, else "/proc", when empty
    std::optional<osinfo::SysConf> sysconf;  // sysconf(3) when not set
    // sysinfo(2) swap figures in bytes when empty; false when they cannot be read.
    std::function<bool(uint64_t& total, uint64_t& free)> swap;
    dateutil::Clock* clock = nullptr;  // required (the constructor checks); not owned
  };

  explicit HostStats(Options options);

  Result<std::vector<HostProcessor>> Processors() const;
  Result<std::vector<HostCpuTimes>> CpuTimes() const;
  Result<HostVirtualMemory> VirtualMemory() const;
  Result<HostSwapMemory> SwapMemory() const;

  Result<std::vector<int32_t>> Pids() const;
  // Succeeds when the process exists; the error "process not found" otherwise.
  Result<bool> FindProcess(int32_t pid) const;
  Result<std::string> Name(int32_t pid) const;
  Result<uint64_t> ResidentMemory(int32_t pid) const;
  Result<HostProcessTimes> Times(int32_t pid) const;
  Result<double> CpuPercent(int32_t pid) const;

  std::string ProcDir() const;

 private:
  osinfo::SysConf Conf() const;
  std::string PidDir(int32_t pid) const;

  Options options_;
};

}  // namespace tarvek::agent::sys
