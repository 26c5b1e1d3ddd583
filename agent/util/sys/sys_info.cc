/*
 * Translates the figures of the probes and the host service into the facade's records. All
 * operations but GetSysDiskUsedPercent run their body through Recover, which turns an exception
 * into a log line and the given empty value; the disk lookup has its own try block, whose log text
 * carries the path. GetMemorySize is built on GetSysMemInfo, so one failure there passes through
 * two Recover calls.
 */
#include "agent/util/sys/sys_info.h"

#include <exception>

#include "agent/osinfo/cpu_probe.h"
#include "agent/osinfo/disk_probe.h"
#include "common/base/fault.h"
#include "common/lang/pack/cpu.h"

namespace tarvek::agent::sys {
namespace {

// Runs `body`; a fault inside is logged as code, text and the fault's text, and `empty` is
// returned instead.
template <typename T, typename F>
T Recover(const SysEnv& env, std::string_view code, std::string_view text, T empty, F&& body) {
  // Catches std::exception and what derives from it; anything else thrown by the body passes on to
  // the caller.
  try {
    return body();
  } catch (const std::exception& fault) {
    env.Log(code, std::string(text) + fault.what());
  }
  return empty;
}

}  // namespace

Result<std::string> GetCPUType(const SysEnv& env) {
  return Recover(env, "KX839", " GetCPUType Recover", Result<std::string>{}, [&] {
    Result<std::vector<HostProcessor>> list = env.Host().Processors();
    // An error returned by the service goes to the caller unlogged, while an exception is logged
    // by Recover and becomes an empty text without an error.
    if (!list.ok()) return Result<std::string>::Failure(list.error());
    if (list.value().empty()) return Result<std::string>(std::string());
    return Result<std::string>(list.value().front().ModelName);
  });
}

std::optional<SysCpuInfo> GetCPUTimes(const SysEnv& env) {
  return Recover(env, "KX832", "GetCPUTimes Recover", std::optional<SysCpuInfo>(), [&] {
    SysCpuInfo info;
    // A table that cannot be read gives the zero record, unlogged: the caller refuses a record of
    // zero ticks.
    Result<std::vector<HostCpuTimes>> records = env.Host().CpuTimes();
    if (!records.ok()) return std::optional<SysCpuInfo>(info);
    for (const HostCpuTimes& t : records.value()) {
      info.User += t.User;
      info.System += t.System;
      info.Idle += t.Idle;
      info.Nice += t.Nice;
      info.Iowait += t.Iowait;
      info.Irq += t.Irq;
      info.Softirq += t.Softirq;
      info.Steal += t.Steal;
      info.Guest += t.Guest;
      info.GuestNice += t.GuestNice;
      // Guest and GuestNice stay out of the sum because Linux already counts them within user and
      // nice: User 10 with Guest 4 adds 10, not 14.
      info.Total += t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Idle;
    }
    return std::optional<SysCpuInfo>(info);
  });
}

std::optional<SysCpuInfo> GetCPUUtil(const SysEnv& env) {
  return Recover(env, "KX832", "GetCPUTimes Recover", std::optional<SysCpuInfo>(), [&] {
    const osinfo::CpuUtil util = osinfo::GetCPUUtil(env.Probes());
    SysCpuInfo info;
    // The concrete type behind util.total decides which shares are filled. The CpuWindow form
    // supplies three and the others stay 0; a null pointer fails both casts and gives the zero
    // record.
    if (const auto* cpu = dynamic_cast<const pack::CpuLinux*>(util.total.get())) {
      info.User = cpu->User;
      info.System = cpu->System;
      info.Idle = cpu->Idle;
      info.Nice = cpu->Nice;
      info.Iowait = cpu->Iowait;
      info.Irq = cpu->Irq;
      info.Softirq = cpu->Softirq;
      info.Steal = cpu->Steal;
    } else if (const auto* win = dynamic_cast<const pack::CpuWindow*>(util.total.get())) {
      info.User = win->User;
      info.System = win->System;
      info.Idle = win->Idle;
    }
    return std::optional<SysCpuInfo>(info);
  });
}

double GetSysDiskUsedPercent(const std::string& path, const SysEnv& env) {
  try {
    Result<std::vector<osinfo::DiskPerf>> disks = osinfo::ScanMounts(env.Probes());
    if (!disks.ok()) {
      env.Log("KX851", " Usage Error path=" + path + ",Error=" + disks.error());
      return 0;
    }
    for (const osinfo::DiskPerf& disk : disks.value()) {
      if (disk.MountPoint == path) return disk.UsedPercent;
    }
  } catch (const std::exception& fault) {
    env.Log("KX851", " Usage Error path=" + path + ",Error=" + fault.what());
  }
  // Reached after a logged failure, but also, without a log line, when no mount point matched:
  // "/data/" does not find "/data".
  return 0;
}

uint64_t GetMemorySize(const SysEnv& env) {
  return Recover(env, "KX846", " GetMemorySize Recover", uint64_t{0}, [&] {
    std::optional<SysMemInfo> info = GetSysMemInfo(env);
    // GetSysMemInfo has by then caught and logged its own failure; throwing here adds a second
    // line under this operation's code and makes Recover return 0.
    if (!info) throw Fault("no memory figures");
    return info->VirtualTotal;
  });
}

std::optional<SysMemInfo> GetSysMemInfo(const SysEnv& env) {
  return Recover(env, "KX841", " GetSysMemInfo Recover", std::optional<SysMemInfo>(), [&] {
    Result<HostVirtualMemory> memory = env.Host().VirtualMemory();
    // A failed Result is not an exception, so it is rethrown as one for Recover to log. The same
    // step for swap below discards memory figures already read, so GetMemorySize also gives 0 when
    // only swap fails.
    if (!memory.ok()) throw Fault(memory.error());
    Result<HostSwapMemory> swap = env.Host().SwapMemory();
    if (!swap.ok()) throw Fault(swap.error());
    SysMemInfo info;
    info.VirtualTotal = memory.value().Total;
    info.VirtualUsed = memory.value().Used;
    info.VirtualFree = memory.value().Free;
    info.VirtualUsedPercent = memory.value().UsedPercent;
    info.SwapTotal = swap.value().Total;
    info.SwapUsed = swap.value().Used;
    info.SwapFree = swap.value().Free;
    info.SwapUsedPercent = swap.value().UsedPercent;
    return std::optional<SysMemInfo>(info);
  });
}

}  // namespace tarvek::agent::sys
