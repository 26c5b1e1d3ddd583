// ProbeEnv: where the host probes read their kernel tables and how they take time and wait.
//
// Every probe reads absolute paths ("/proc/stat", "/sys/block", "/etc/passwd") below `root`, so
// a test points a probe at a fixture tree; the real agent uses "/". Times and the one-second
// waits between two samples go through `clock`, and the C library figures (load averages,
// sysconf, statfs) through replaceable functions. A ProbeEnv is a plain value; the pointers in
// it are not owned and must outlive every call that uses it.
//
// Probe errors (an unreadable table) travel as Result values; faults (a broken invariant) are
// thrown as tarvek::Fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/osinfo/rate_counter_cache.h"
#include "common/base/result.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::osinfo {

// The figures of the statfs system call that the disk probe uses.
struct FsStat {
  uint64_t bsize = 0;   // block size
  uint64_t blocks = 0;  // total blocks
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // blocks available to unprivileged users
  uint64_t files = 0;   // inodes
  uint64_t ffree = 0;   // free inodes
};

// The sysconf figures of the process probe.
struct SysConf {
  int64_t clock_ticks = 100;  // _SC_CLK_TCK
  int64_t page_size = 4096;   // _SC_PAGESIZE
  int64_t phys_pages = 0;     // _SC_PHYS_PAGES
};

struct ProbeEnv {
  std::string root = "/";
  dateutil::Clock* clock = nullptr;   // required (Clock() checks)
  RateCounterCache* cache = nullptr;  // required (Cache() checks)
  // Logical processors the process may run on; 0: the count taken at process start.
  int cpu_count = 0;
  // getloadavg(3) when empty.
  std::function<int(double* loads, int count)> loadavg;
  // statfs(2) of the path below `root` when empty; false when the call failed.
  std::function<bool(const std::string& path, FsStat& out)> statfs;
  // sysconf(3) when not set.
  std::optional<SysConf> sysconf;

  // `path` (absolute) below the root.
  std::string Path(std::string_view path) const;
  dateutil::Clock& Clock() const;
  RateCounterCache& Cache() const;
  int CpuCount() const;
  // Blocks for ms milliseconds of the probe's clock.
  void Sleep(int64_t ms) const;
  // Epoch nanoseconds: the full resolution of the wall clock when `clock` is the system clock,
  // else the clock's ms x 1e6.
  int64_t NowNanos() const;
  // Epoch seconds of the probe's clock.
  int64_t NowSeconds() const;
  // The host's load averages; the C library's count of values returned (-1 on failure).
  int LoadAvg(double* loads, int count) const;
  bool StatFs(const std::string& path, FsStat& out) const;
  SysConf SysConfValues() const;
};

// The agent's seams: the root "/", the system clock and `cache` (not owned).
ProbeEnv ProcessProbeEnv(RateCounterCache& cache);

// The logical processors the process may run on (its CPU affinity), taken once at process start;
// at least 1.
int StartCpuCount();

// The whole file, or "open <path>: <reason>". Files larger than 64 MiB are cut there.
Result<std::string> ReadProbeFile(const std::string& path);

// The words of `text` between runs of blanks, tabs and line ends; no empty word.
std::vector<std::string_view> SplitFields(std::string_view text);
// The pieces between every occurrence of `separator`, empty pieces included.
std::vector<std::string_view> SplitAt(std::string_view text, char separator);

}  // namespace tarvek::agent::osinfo
