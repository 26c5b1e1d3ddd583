// The CPU probe: per-processor time shares from two successive samples of /proc/stat.
//
// A sample is one row per "cpu" line of /proc/stat: the machine total ("cpu") and one row per
// processor ("cpu0", ...), each with its first eight tick counters (user, nice, system, idle,
// iowait, irq, softirq, steal; guest times are left out). The previous sample is kept in the
// rate cache under "/proc/stat" and rows pair with it by position. Every share is the row's
// counter delta x 100 / the row's total delta, in 32-bit float; the load averages are those of
// the moment of the current sample.
//
// The table has room for the processors the process may run on plus the total line, and grows to
// every cpu line of the file: a process confined to fewer processors than the host has (cpuset,
// affinity) still gets a row for each line the kernel writes. Rows without a line stay zero with
// an empty name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/osinfo/probe_env.h"
#include "common/lang/pack/cpu.h"

namespace tarvek::agent::osinfo {

// One raw row of /proc/stat.
struct CpuStatRaw {
  int64_t TotalCpuTime = 0;  // sum of the eight counters
  std::string Device;        // "cpu", "cpu0", ...
  int64_t User = 0;
  int64_t Nice = 0;
  int64_t System = 0;
  int64_t Idle = 0;
  int64_t Iowait = 0;
  int64_t Irq = 0;
  int64_t Softirq = 0;
  int64_t Steal = 0;
  int32_t Load1 = 0;  // never filled
  int32_t Load5 = 0;
  int32_t Load15 = 0;
};

// One computed row: shares in percent of the row's ticks since the previous sample.
struct LinuxCPUStat {
  std::string Device;
  float User = 0;
  float Nice = 0;
  float System = 0;
  float Idle = 0;
  float Iowait = 0;
  float Irq = 0;
  float Softirq = 0;
  float Steal = 0;
  float Load1 = 0;
  float Load5 = 0;
  float Load15 = 0;
};

inline constexpr char kCpuStatCacheKey[] = "/proc/stat";

// One sample: reads /proc/stat, computes the rows against the cached previous sample and saves
// the new one (also on the first call, when every result row is zero with an empty name). On an
// error nothing is saved: the file cannot be read, or a cpu line has fewer than 9 words
// ("malformed /proc/stats").
Result<std::vector<LinuxCPUStat>> ParseCPUStat(const ProbeEnv& env);

struct CpuUtil {
  std::shared_ptr<const pack::Cpu> total;  // the "cpu" row as a CpuLinux; null without one
  std::vector<pack::CpuLinux> cpus;        // every other row, in table order
};

// Samples until a previous sample exists: the first call takes two samples one second (of the
// probe's clock) apart, later calls report the span since the previous sample. An unreadable or
// malformed table is tried again every second, at most kCpuUtilTries samples in all; then a
// Fault carrying the last error is thrown.
inline constexpr int kCpuUtilTries = 5;
CpuUtil GetCPUUtil(const ProbeEnv& env);

}  // namespace tarvek::agent::osinfo
