/*
 * Finds the process ids of the monitored application and sums CPU and memory for them and for the
 * agent itself. One path takes a single probe list and matches its entries on the spot; the other
 * asks the host service id by id and leans on a ProcessCache, so that a name is read only for an
 * id not met before. Both return ProcessFigures, in which a key appears only once something was
 * added to it. The cached path depends on order: the refresh follows the loop, which needs the
 * previous listing to tell new ids from old.
 */
#include "agent/util/sys/app_process.h"

#include <exception>
#include <filesystem>
#include <unordered_set>

#include "agent/osinfo/process_probe.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::sys {
namespace {

// Folds ASCII letters only, so the other bytes of a UTF-8 name pass unchanged and the locale plays
// no part.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The service's name of a process, trimmed and lower-cased; "" when it cannot be read.
std::string FoldedName(const HostStats& host, int32_t pid) {
  Result<std::string> name = host.Name(pid);
  return name.ok() ? Lower(stringutil::TrimEmpty(name.value())) : std::string();
}

}  // namespace

void ProcessCache::RefreshAllPids(std::span<const int32_t> pids) {
  // Refreshes run one at a time and never leave AllPids empty in between, so a concurrent pass
  // sees either set and no matched id is dropped for an id that is still listed.
  MutexLock hold(refresh_mu_);
  const std::unordered_set<int32_t> listed(pids.begin(), pids.end());
  // The ids to drop are collected first and removed after the walk, so a set is not changed while
  // it is being enumerated. With AllPids {1,2,3} and a listing of {2,3,4}, 1 goes here and 4 comes
  // in with PutAll.
  for (hmap::IntSet* set : {&AllPids, &MatchedPids}) {
    std::vector<int32_t> gone;
    for (auto values = set->Values(); values->HasMoreElements();) {
      const int32_t pid = values->NextInt();
      if (listed.count(pid) == 0) gone.push_back(pid);
    }
    for (int32_t pid : gone) set->Remove(pid);
  }
  AllPids.PutAll(pids);
}

// An empty list returns before the cache is touched, so earlier ids survive a probe that gave
// nothing.
bool ProcessCache::InitFromOsinfo(const std::string& name, const SysEnv& env) {
  const std::vector<osinfo::ProcessPerfInfo> list = osinfo::GetProcessPerfList(env.Probes());
  if (list.empty()) return false;
  const int16_t app_type = env.AppType();
  std::vector<int32_t> all;
  for (const osinfo::ProcessPerfInfo& process : list) {
    // Matches go in before the refresh makes the ids known: a concurrent GetProcessInfoPsutil
    // skips the name check for an id that is known but not matched.
    if (IsMatchProcess(process.Cmd1, process.Cmd2, name, app_type)) AddMatched(process.Pid);
    all.push_back(process.Pid);
  }
  RefreshAllPids(all);
  return true;
}

// Compares names without regard to ASCII case, as GetProcessInfoPsutil does, whereas
// IsMatchProcess is case-sensitive. A failed listing leaves the cache as it was.
bool ProcessCache::InitFromPsutil(const std::string& name, const SysEnv& env) {
  const HostStats& host = env.Host();
  Result<std::vector<int32_t>> pids = host.Pids();
  if (!pids.ok()) return false;
  const std::string wanted = Lower(name);
  for (int32_t pid : pids.value()) {
    if (FoldedName(host, pid) == wanted) AddMatched(pid);
  }
  RefreshAllPids(pids.value());
  return true;
}

std::shared_ptr<ProcessCache> NewProcessCache() { return std::make_shared<ProcessCache>(); }

bool IsMatchProcess(std::string_view process_name, std::string_view command_line,
                    std::string_view wanted, int16_t app_type) {
  if (stringutil::TrimEmpty(process_name) == wanted) return true;
  // The name is compared untrimmed here, unlike in the test above.
  if (app_type != 2 || process_name != "MainThread") return false;
  const std::string_view first = osinfo::SplitAt(command_line, ' ').front();
  // "/opt/bin/worker --port 1" gives the first word "/opt/bin/worker" and so the base name
  // "worker".
  return std::filesystem::path(std::string(first)).filename().string() == wanted;
}

Result<std::vector<int32_t>> FindPIDsByName(const std::string& name, const SysEnv& env) {
  const HostStats& host = env.Host();
  Result<std::vector<int32_t>> pids = host.Pids();
  if (!pids.ok()) {
    return Result<std::vector<int32_t>>::Failure("failed to get processes: " + pids.error());
  }
  std::vector<int32_t> found;
  for (int32_t pid : pids.value()) {
    Result<std::string> process_name = host.Name(pid);
    // A process whose name cannot be read, for instance because it has just ended, is passed over
    // and does not fail the search.
    if (process_name.ok() && process_name.value() == name) found.push_back(pid);
  }
  if (found.empty()) {
    return Result<std::vector<int32_t>>::Failure("no processes found with the name '" + name + "'");
  }
  return found;
}

std::string GetProcessInfoByPid(int32_t pid, const SysEnv& env) {
  const HostStats& host = env.Host();
  Result<bool> process = host.FindProcess(pid);
  if (!process.ok()) {
    env.Log("GetProcessInfoByPid001:", process.error());
    return "";
  }
  // The process may end after the check above, so this read has its own failure path and log tag.
  Result<std::string> name = host.Name(pid);
  if (!name.ok()) {
    env.Log("GetProcessInfoByPid002:", name.error());
    return "";
  }
  return name.value();
}

ProcessFigures GetProcessInfo(const std::string& name, const SysEnv& env) {
  try {
    ProcessFigures result;
    // Set before the name check: an empty name yields an empty figures map, which callers can tell
    // from the missing map of a fault.
    result.figures.emplace();
    if (name.empty()) return result;
    Figures& figures = *result.figures;
    const int32_t self = env.SelfPid();
    const int16_t app_type = env.AppType();
    std::vector<int32_t> matched;
    for (const osinfo::ProcessPerfInfo& process : osinfo::GetProcessPerfList(env.Probes())) {
      if (IsMatchProcess(process.Cmd1, process.Cmd2, name, app_type)) {
        matched.push_back(process.Pid);
        figures["cpu_proc"] += process.Cpu;
        figures["heap_proc"] += static_cast<double>(process.MemoryBytes);
      }
      // Tested apart from the match, so an agent that also matches the name counts under both sets
      // of keys.
      if (process.Pid == self) {
        figures["self_cpu_proc"] += process.Cpu;
        figures["self_heap_proc"] += static_cast<double>(process.MemoryBytes);
      }
    }
    CpuTimes& cpu_times = result.cpu_times.emplace();
    for (int32_t pid : matched) {
      // CPU times come from the host service, not from the probe list; an id it cannot read is
      // left out instead of entered as 0.
      Result<HostProcessTimes> times = env.Host().Times(pid);
      if (times.ok()) cpu_times[pid] = times.value().TotalMillis();
    }
    return result;
  } catch (const std::exception& fault) {
    env.Log("KX862", std::string("GetProcessInfo Recover") + fault.what());
  }
  // Reached only after a fault: sums gathered so far are dropped and both maps are absent.
  return {};
}

ProcessFigures GetProcessInfoPsutil(const std::string& name, ProcessCache& cache,
                                    const SysEnv& env) {
  try {
    ProcessFigures result;
    result.figures.emplace();
    if (name.empty()) return result;
    Figures& figures = *result.figures;
    CpuTimes& cpu_times = result.cpu_times.emplace();
    const HostStats& host = env.Host();
    const int32_t self = env.SelfPid();
    Result<std::vector<int32_t>> pids = host.Pids();
    if (!pids.ok()) {
      env.Log("KX862-02", "GetProcessInfoPsutil error " + pids.error());
      // Both maps are present but empty here, and the cache keeps the ids of the last good
      // listing.
      return result;
    }
    const std::string wanted = Lower(name);
    for (int32_t pid : pids.value()) {
      bool matched = cache.IsMatched(pid);
      // The name is read only for an id that is neither matched nor known. An id that fails the
      // comparison becomes known at the refresh below and is not asked again while it stays
      // listed.
      if (!matched && !cache.IsKnown(pid) && FoldedName(host, pid) == wanted) {
        cache.AddMatched(pid);
        matched = true;
      }
      const bool own = pid == self;
      if (!matched && !own) continue;
      const Result<uint64_t> rss = host.ResidentMemory(pid);
      const Result<HostProcessTimes> times = host.Times(pid);
      if (matched) {
        if (rss.ok()) figures["heap_proc"] += static_cast<double>(rss.value());
        if (times.ok()) cpu_times[pid] = times.value().TotalMillis();
      }
      if (own) {
        const Result<double> percent = host.CpuPercent(pid);
        if (percent.ok()) figures["self_cpu_proc"] += percent.value();
        if (rss.ok()) figures["self_heap_proc"] += static_cast<double>(rss.value());
        if (times.ok()) figures["self_cpu_time"] = static_cast<double>(times.value().TotalMillis());
      }
    }
    // Must follow the loop: done earlier, it would make each listed id known, and new processes
    // would never have their names compared.
    cache.RefreshAllPids(pids.value());
    return result;
  } catch (const std::exception& fault) {
    env.Log("KX862-01", std::string("GetProcessInfoPsutil Recover") + fault.what());
  }
  return {};
}

}  // namespace tarvek::agent::sys
