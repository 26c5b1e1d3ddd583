// Application process figures: which processes belong to the monitored application (by process
// name), how much CPU and memory they and the agent use, and whether a process still runs.
//
// Two sources, picked by the caller with process_psutil_enabled: the agent's own process probe
// (GetProcessInfo), or the host-statistics service with a ProcessCache of known ids
// (GetProcessInfoPsutil). Figures maps use the keys below; a key never filled reads as 0.
//   "cpu_proc"       CPU share of the matched processes, percent of the machine (own probe)
//   "heap_proc"      resident bytes of the matched processes
//   "self_cpu_proc"  the agent's CPU share: of the machine (own probe); its average since it
//                    started, one processor = 100 (service)
//   "self_heap_proc" the agent's resident bytes
//   "self_cpu_time"  the agent's cumulative CPU time in ms (service)
// The CPU-time map holds each matched id's user + system + block-I/O delay time in ms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/util/sys/sys_env.h"
#include "common/base/mutex.h"
#include "common/util/hmap/int_set.h"

namespace tarvek::agent::sys {

// The process ids of the application and of every process seen at the last refresh. The counter
// task and a background initialisation may work on one cache at once: each set holds its own
// lock, and refreshes are serialised so that one never drops the matched ids of another.
class ProcessCache {
 public:
  ProcessCache() = default;
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  bool IsMatched(int32_t pid) const { return MatchedPids.Contains(pid); }
  bool IsKnown(int32_t pid) const { return AllPids.Contains(pid); }
  void AddMatched(int32_t pid) { MatchedPids.Put(pid); }
  int64_t Size() const { return MatchedPids.Size(); }
  int64_t SizeAll() const { return AllPids.Size(); }
  // AllPids becomes exactly `pids`; matched ids not among them leave MatchedPids.
  void RefreshAllPids(std::span<const int32_t> pids) EXCLUDES(refresh_mu_);

  // Fill the cache from the own process probe (may wait one second) or from the service; true
  // on success, false when the source gave nothing. InitFromOsinfo matches by the env's
  // application type.
  bool InitFromOsinfo(const std::string& name, const SysEnv& env);
  bool InitFromPsutil(const std::string& name, const SysEnv& env);

  hmap::IntSet MatchedPids;
  hmap::IntSet AllPids;

 private:
  // Serialises refreshes; the sets hold locks of their own.
  Mutex refresh_mu_;
};

std::shared_ptr<ProcessCache> NewProcessCache();

// True when the trimmed process name equals `wanted`; for application type 2, a process named
// exactly "MainThread" also matches when the base name of the first blank-separated word of its
// command line equals `wanted`.
bool IsMatchProcess(std::string_view process_name, std::string_view command_line,
                    std::string_view wanted, int16_t app_type);

// Ids of the processes whose service name equals `name` exactly. Errors: "failed to get
// processes: <cause>", "no processes found with the name '<name>'".
Result<std::vector<int32_t>> FindPIDsByName(const std::string& name, const SysEnv& env);

// The service name of the process, or "" (logged) when it does not exist or its name cannot be
// read.
std::string GetProcessInfoByPid(int32_t pid, const SysEnv& env);

using Figures = std::map<std::string, double>;
using CpuTimes = std::map<int32_t, int64_t>;

struct ProcessFigures {
  std::optional<Figures> figures;     // none after a fault
  std::optional<CpuTimes> cpu_times;  // none after a fault or for an empty name
};

// From the own process probe, matched by the env's application type; a fault is logged.
ProcessFigures GetProcessInfo(const std::string& name, const SysEnv& env);
// From the service, using and refreshing `cache`; a fault or a failed process listing is
// logged.
ProcessFigures GetProcessInfoPsutil(const std::string& name, ProcessCache& cache,
                                    const SysEnv& env);

}  // namespace tarvek::agent::sys
