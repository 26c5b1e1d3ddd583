// The process probe: a snapshot of every process under /proc, and per-process rates from two
// successive snapshots.
//
// A snapshot maps the process id text to its ProcessInfo, read from the process's status, stat,
// cmdline, statm and io files; a file that cannot be read leaves its fields zero. Process 2 and
// its children (the kernel's threads) are left out. The snapshot of the last GetProcessPerfList
// call is kept in the rate cache under "/tmp/tarvek_agent_wps".
//
// The stat line's second field is the process name in parentheses, which may itself hold blanks
// and parentheses; the numbered fields are counted after the LAST ')' of the line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/osinfo/probe_env.h"

namespace tarvek::agent::osinfo {

struct ProcessInfo {
  int64_t PPid = 0;
  int64_t Pid = 0;
  double Cpu = 0;  // user + system ticks so far
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  int64_t Timestamp = 0;  // epoch seconds of the snapshot
  int64_t ReadBytes = 0;
  int64_t WriteBytes = 0;
  std::string Cmd1;  // "Name:" of the status file
  std::string Cmd2;  // command line, NULs as blanks
  int64_t ReadOctets = 0;
  int64_t WriteOctets = 0;
  std::string User;
  std::string State;
  int64_t CreateTime = 0;    // epoch seconds
  int64_t TotalCpuTime = 0;  // machine total ticks at the snapshot
  int64_t SharedMemory = 0;
};

using ProcessSnapshot = std::map<std::string, ProcessInfo>;

struct ProcNetPerf {
  int32_t LocalIP = 0;
  int16_t LocalPort = 0;
  int32_t Conn = 0;
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

struct ProcessPerfInfo {
  int32_t PPid = 0;
  int32_t Pid = 0;
  float Cpu = 0;  // percent of the whole machine (all processors busy = 100)
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  float ReadBps = 0;
  float WriteBps = 0;
  std::string Cmd1;
  std::string Cmd2;
  float ReadIops = 0;
  float WriteIops = 0;
  std::string User;
  std::string State;
  int64_t CreateTime = 0;
  std::vector<ProcNetPerf> Net;
  std::vector<FileInfo> File;
  int64_t MemoryShared = 0;
  int64_t OpenFileDescriptors = 0;
};

inline constexpr char kProcessCacheKey[] = "/tmp/tarvek_agent_wps";

// Rates since the cached snapshot; saves the new one. When that gives nothing (first call, or
// no process in common) it waits one second, takes one more snapshot (not saved) and returns the
// rates between the two new snapshots.
std::vector<ProcessPerfInfo> GetProcessPerfList(const ProbeEnv& env);
// One snapshot; empty when the machine's total ticks cannot be read.
ProcessSnapshot MeasureProcessPerformance(const ProbeEnv& env);
// Rates of the processes present in both snapshots with the same name and command line; empty
// without a previous snapshot. Zero spans (same second, ticks not advanced) give zero rates.
std::vector<ProcessPerfInfo> GetProcessPerfList(const ProcessSnapshot* previous,
                                                const ProcessSnapshot& current);
// The sum of the first eight counters of the "cpu" line of /proc/stat.
Result<int64_t> GetTotalCpuTime(const ProbeEnv& env);

}  // namespace tarvek::agent::osinfo
