// The host counter tasks: memory total, pack version, and the host's CPU, memory, swap, disk,
// processors and address.
//
// TaskHeapMem (_counter_enabled_heap): HeapTot = the host's total memory in bytes, HeapPerm = 0.
//
// TaskPackVersion (always; after TaskProc and TaskHeapMem): Version = counter_version; at version
// 0 HeapPerm, HeapUse and HeapTot become KiB (divided by 1024, truncated toward zero).
//
// TaskSystemPerf (_counter_enabled_sys_perf), in this order:
//   CPU      with cpu_psutil_enabled, from two samples of the cumulative CPU times: d of each
//            field, total = d(System + User + Nice + Iowait + Irq + Softirq + Steal + Guest +
//            GuestNice + Idle); Cpu = (1 - dIdle / total) x 100, CpuSys, CpuUsr, CpuWait,
//            CpuSteal, CpuIrq = d(field) / total x 100. The first sample, a local clock that did
//            not move forward ("KX381-03") and a total <= 0 ("KX381-04") end the task for the
//            window, so that pack carries none of the fields below. Without it, the same
//            formulas over the current utilisation breakdown (total <= 0 also "KX381-04").
//   Disk     used percent of the file system mounted at "/" (application types 4 and 21) or at
//            the agent home.
//   Mem      VirtualUsed x 100 / VirtualTotal, Swap = SwapUsed x 100 / SwapTotal, whole percent
//            (unsigned integer division), 0 for a total of 0.
//   Netstat  all zero with counter_netstat_enabled; ProcFd 0 with counter_procfd_enabled.
//   CpuCores the processors the agent may run on; 0 for application type 10.
//   HostIp   CRC-32 of the identity's MeterIP with metering_use_linux_uuid_enabled and a MeterIP,
//            else the identity's IP.
//
// TaskSystemPerfKube (_counter_enabled_sys_perf_kube; in place of TaskSystemPerf in a pod):
// CpuCores and HostIp (the identity's IP) only.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/counter/host_task_env.h"
#include "agent/counter/task.h"
#include "agent/util/sys/sys_info.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::counter {

class TaskHeapMem final : public Task {
 public:
  explicit TaskHeapMem(HostTaskEnv env);
  const char* Name() const { return "TaskHeapMem"; }
  void Process(pack::CounterPack1& pack) override;

 private:
  const HostTaskEnv env_;
};

class TaskPackVersion final : public Task {
 public:
  explicit TaskPackVersion(HostTaskEnv env);
  const char* Name() const { return "TaskPackVersion"; }
  void Process(pack::CounterPack1& pack) override;

 private:
  const HostTaskEnv env_;
};

class TaskSystemPerf final : public Task {
 public:
  explicit TaskSystemPerf(HostTaskEnv env);
  const char* Name() const { return "TaskSystemPerf"; }
  void Process(pack::CounterPack1& pack) override EXCLUDES(mu_);

 private:
  // Fills the CPU fields; false when the task ends for this window.
  bool FillCpu(const config::Config& config, pack::CounterPack1& pack) EXCLUDES(mu_);

  const HostTaskEnv env_;
  Mutex mu_;
  sys::SysCpuInfo old_cpu_times_ GUARDED_BY(mu_);
  int64_t old_time_ GUARDED_BY(mu_) = 0;
};

class TaskSystemPerfKube final : public Task {
 public:
  explicit TaskSystemPerfKube(HostTaskEnv env);
  const char* Name() const { return "TaskSystemPerfKube"; }
  void Process(pack::CounterPack1& pack) override;

 private:
  const HostTaskEnv env_;
};

}  // namespace tarvek::agent::counter
