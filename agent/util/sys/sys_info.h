// The system information facade: the one place where the agent asks for host figures.
//
// Each operation has one source: the agent's own probes (osinfo) or the host-statistics service
// (HostStats); the caller picks between the two CPU operations by cpu_psutil_enabled. Every
// operation catches the faults of its source, logs them through the SysEnv with its own message
// code and gives an empty result: no record, 0, or an empty text without an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/util/sys/sys_env.h"

namespace tarvek::agent::sys {

// CPU figures: cumulative seconds since boot (GetCPUTimes) or percent of the machine's ticks
// since the previous sample (GetCPUUtil, which leaves Total, Guest and GuestNice 0).
struct SysCpuInfo {
  double Total = 0;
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
  double Stolen = 0;   // not filled
  double Percent = 0;  // not filled
};

struct SysMemInfo {
  uint64_t VirtualTotal = 0;
  uint64_t VirtualUsed = 0;
  uint64_t VirtualFree = 0;
  double VirtualUsedPercent = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
  double SwapUsedPercent = 0;
};

// Model name of the first processor; empty when the list is empty. The service's error is
// returned as it is.
Result<std::string> GetCPUType(const SysEnv& env);
// The machine's CPU times summed over the records of the service; the zero record when it gives
// none.
std::optional<SysCpuInfo> GetCPUTimes(const SysEnv& env);
// The machine-total shares of the CPU probe. The first call of the process blocks about one
// second (two samples).
std::optional<SysCpuInfo> GetCPUUtil(const SysEnv& env);
// UsedPercent of the first mount whose mount point equals `path` exactly, from one scan of the
// mounts (osinfo::ScanMounts: space figures only, so it neither depends on an earlier I/O sample
// nor waits); 0 without one.
double GetSysDiskUsedPercent(const std::string& path, const SysEnv& env);
// VirtualTotal of GetSysMemInfo.
uint64_t GetMemorySize(const SysEnv& env);
// No record also when the memory table or the swap figures cannot be read.
std::optional<SysMemInfo> GetSysMemInfo(const SysEnv& env);

}  // namespace tarvek::agent::sys
