// TaskProc: CPU and memory of the monitored application's processes (named by app_process_name)
// and of the agent itself, gated by _counter_enabled_proc.
//
//   CpuProc  = "cpu_proc"       HeapUse = "heap_proc"       Cputime = "cpu_proc_time"
// (single precision, or truncated to 64 bits; a missing figure is 0). With meter_self_enabled the
// self meter gets "self_cpu_proc" and "self_heap_proc" / 1024 (KiB) every window.
//
// Two sources, by process_psutil_enabled:
// - the process list (ProcessInfoOld): the probe's CPU percentages; "cpu_time" is the CPU time
//   (ms) the matched processes used since the last sample, "cpu_proc_time" that over the whole
//   seconds since then, absent under one second. The first sample gives no "cpu_proc_time"; an
//   empty sample keeps the last one.
// - the process cache (ProcessInfoPsutil): while the cache is empty, or when process_cache_reset
//   changed, a background fill starts and the window reports nothing. Otherwise "cpu_time" as
//   above and, over exactly the elapsed ms d: "cpu_proc_time" = cpu_time / (d / 1000),
//   "cpu_proc" and "self_cpu_proc" = CPU ms / (processors x d) x 100. The first sample after a
//   fill, and a window with d <= 0, give none of the three.
//
// At most one background fill runs at a time; a request while one runs is dropped (the running
// fill gives the same result). The fill's thread is joined when the task is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/counter/host_task_env.h"
#include "agent/counter/task.h"
#include "agent/util/sys/app_process.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::counter {

class TaskProc final : public Task {
 public:
  explicit TaskProc(HostTaskEnv env);
  ~TaskProc() override;
  TaskProc(const TaskProc&) = delete;
  TaskProc& operator=(const TaskProc&) = delete;

  const char* Name() const { return "TaskProc"; }
  void Process(pack::CounterPack1& pack) override EXCLUDES(mu_);

  // The figure map and the CPU-time-by-process map of one sample.
  struct Sample {
    sys::Figures figures;
    sys::CpuTimes cpu_times;
  };
  Sample ProcessInfoOld(const std::string& name) EXCLUDES(mu_);
  Sample ProcessInfoPsutil(const std::string& name, int32_t cache_reset) EXCLUDES(mu_);
  // Fills the process cache from the process list, else from the host-statistics service.
  void InitCacheFull(const std::string& name);
  // Starts InitCacheFull on the background thread unless a fill runs; true when started.
  bool InitCacheFullAsync(const std::string& name) EXCLUDES(fill_mu_);
  // Waits until the running fill, if any, has ended.
  void WaitCacheFill();

  const std::shared_ptr<sys::ProcessCache>& cache() const { return cache_; }

 private:
  // The background fill: one turn of InitCacheFull with the name last asked for.
  task::TaskOptions FillOptions();

  const HostTaskEnv env_;
  const double num_cpu_;
  const std::shared_ptr<sys::ProcessCache> cache_;

  Mutex mu_;
  int64_t old_time_ GUARDED_BY(mu_) = 0;
  sys::CpuTimes old_cpu_time_ GUARDED_BY(mu_);
  sys::Figures old_proc_info_ GUARDED_BY(mu_);
  double old_self_cpu_time_ GUARDED_BY(mu_) = 0;
  int32_t last_process_cache_reset_ GUARDED_BY(mu_) = 0;

  Mutex fill_mu_;
  std::string fill_name_ GUARDED_BY(fill_mu_);
  // Last: stopped and joined before the members its turn uses go.
  task::PeriodicTask fill_;
};

std::shared_ptr<TaskProc> NewTaskProc(HostTaskEnv env);

}  // namespace tarvek::agent::counter
