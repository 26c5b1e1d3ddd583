/*
 * Fills the counter pack with host figures read through HostTaskEnv, one task per group of fields.
 * Process works inside a try block: a std::exception is logged and ends that task's work, but
 * fields it had already written stay in the pack. TaskPackVersion differs in having no gate and in
 * rescaling heap fields that other tasks left there. TaskSystemPerf alone carries state between
 * windows, namely the previous CPU sample and its time, guarded by mu_.
 */
#include "agent/counter/task_host.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/counter_meters.h"
#include "common/util/hash/hash.h"

namespace tarvek::agent::counter {
namespace {

constexpr GateLines kHeapGate{"KX331-02", "Start counter, heap",
                              "KX331-01", "Disable counter, heap",
                              "KX331",    "process Recover"};
constexpr GateLines kSysPerfGate{"KX381-02", "Start counter, system perf",
                                 "KX381-01", "Disable counter, system perf",
                                 "KX381",    "process Recover"};
constexpr GateLines kSysPerfKubeGate{"KX382-02", "Start counter, system perf kube",
                                     "KX382-01", "Disable counter, system perf kube",
                                     "KX382",    "process Recover"};

void Recover(const HostTaskEnv& env, std::string_view code, const std::exception& fault) {
  env.log(code, std::string("process Recover") + fault.what());
}

void Recover(const HostTaskEnv& env, const GateLines& lines, const std::exception& fault) {
  env.log(lines.recover_code, std::string(lines.recover) + fault.what());
}

// Turns a missing reading into a Fault, so callers need no check of their own; the catch in their
// Process logs it.
sys::SysMemInfo MemInfo(const HostTaskEnv& env) {
  std::optional<sys::SysMemInfo> info = sys::GetSysMemInfo(*env.sys);
  if (!info) throw Fault("no memory figures");
  return *info;
}

// Every counted field; Stolen is not one of them.
double TickSum(const sys::SysCpuInfo& t) {
  return t.System + t.User + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Guest +
         t.GuestNice + t.Idle;
}

// Multiplies before dividing: 3 of 8 gives 300 / 8 = 37, where dividing first would give 0. The
// product fits 64 bits while used stays below about 1.8e17.
uint64_t WholePercent(uint64_t used, uint64_t total) { return total == 0 ? 0 : used * 100 / total; }

// The six CPU shares of one breakdown; false (logged) when its total is not above 0.
bool SetCpuShares(const HostTaskEnv& env, const sys::SysCpuInfo& d, double total,
                  pack::CounterPack1& pack) {
  // Written as a negation so that a NaN total is refused too, which total <= 0 would let through.
  if (!(total > 0)) {
    env.log("KX381-04", Sprintf("TaskSystemPerf invalid totalDelta=%v", total));
    return false;
  }
  // With total 400, Idle 300 and System 40, Cpu is (1 - 0.75) * 100 = 25 and CpuSys is 10. Cpu
  // counts whatever is not idle, including Nice, Softirq and guest time, which get no field of
  // their own.
  pack.Cpu = static_cast<float>((1 - d.Idle / total) * 100);
  pack.CpuSys = static_cast<float>(d.System / total * 100);
  pack.CpuUsr = static_cast<float>(d.User / total * 100);
  pack.CpuWait = static_cast<float>(d.Iowait / total * 100);
  pack.CpuSteal = static_cast<float>(d.Steal / total * 100);
  pack.CpuIrq = static_cast<float>(d.Irq / total * 100);
  return true;
}

}  // namespace

TaskHeapMem::TaskHeapMem(HostTaskEnv env) : env_(CheckedHostTaskEnv(std::move(env))) {}

void TaskHeapMem::Process(pack::CounterPack1& pack) {
  try {
    const std::shared_ptr<const config::Config> config = env_.config();
    if (!PassGate(env_, *config, config->CounterEnabledHeap_, kHeapGate)) return;
    pack.HeapTot = static_cast<int64_t>(MemInfo(env_).VirtualTotal);
    pack.HeapPerm = 0;
  } catch (const std::exception& fault) {
    Recover(env_, kHeapGate, fault);
  }
}

TaskPackVersion::TaskPackVersion(HostTaskEnv env) : env_(CheckedHostTaskEnv(std::move(env))) {}

void TaskPackVersion::Process(pack::CounterPack1& pack) {
  try {
    pack.Version = env_.config()->CounterVersion;
    if (pack.Version == 0) {
      // Divides in place, so a second run over the same pack would shrink the figures again; 1536
      // becomes 1.
      pack.HeapPerm /= 1024;
      pack.HeapUse /= 1024;
      pack.HeapTot /= 1024;
    }
  } catch (const std::exception& fault) {
    Recover(env_, "KX400", fault);
  }
}

TaskSystemPerf::TaskSystemPerf(HostTaskEnv env) : env_(CheckedHostTaskEnv(std::move(env))) {}

void TaskSystemPerf::Process(pack::CounterPack1& pack) {
  try {
    const std::shared_ptr<const config::Config> config = env_.config();
    // A closed gate also skips the CPU sample, so the first window after it reopens is measured
    // from the last sample before it closed.
    if (!PassGate(env_, *config, config->CounterEnabledSysPerf_, kSysPerfGate)) return;
    if (!FillCpu(*config, pack)) return;

    const int16_t app_type = config->AppType;
    const std::string disk_path = app_type == 4 || app_type == 21 ? "/" : env_.home();
    pack.Disk = static_cast<float>(sys::GetSysDiskUsedPercent(disk_path, *env_.sys));

    const sys::SysMemInfo mem = MemInfo(env_);
    pack.Mem = static_cast<float>(WholePercent(mem.VirtualUsed, mem.VirtualTotal));
    pack.Swap = static_cast<float>(WholePercent(mem.SwapUsed, mem.SwapTotal));

    if (config->CounterNetstatEnabled) pack.Netstat = pack::NETSTAT{};
    if (config->CounterProcfdEnabled) pack.ProcFd = 0;

    pack.CpuCores = app_type == 10 ? 0 : env_.cpu_count();

    // One identity snapshot serves both the test and the value, so MeterIP and IP come from the
    // same state.
    const std::shared_ptr<const secure::MasterState> identity = env_.identity();
    if (config->MeteringUseLinuxUUIDEnabled && !identity->MeterIP.empty()) {
      pack.HostIp = hash::HashStr(identity->MeterIP);
    } else {
      pack.HostIp = identity->IP;
    }
  } catch (const std::exception& fault) {
    Recover(env_, kSysPerfGate, fault);
  }
}

bool TaskSystemPerf::FillCpu(const config::Config& config, pack::CounterPack1& pack) {
  if (!config.CpuPsutilEnabled) {
    std::optional<sys::SysCpuInfo> util = sys::GetCPUUtil(*env_.sys);
    if (!util) throw Fault("no CPU utilisation");
    const sys::SysCpuInfo& u = *util;
    // TickSum does not fit here, because this total also counts Stolen.
    const double total = u.User + u.System + u.Nice + u.Iowait + u.Irq + u.Softirq + u.Steal +
                         u.Guest + u.GuestNice + u.Stolen + u.Idle;
    return SetCpuShares(env_, u, total, pack);
  }

  // The facade gives a zero record when the CPU table cannot be read; no machine has run for
  // zero ticks.
  std::optional<sys::SysCpuInfo> times = sys::GetCPUTimes(*env_.sys);
  if (!times || !(TickSum(*times) > 0)) throw Fault("no CPU times");
  const int64_t now = env_.clock->SystemNow();
  MutexLock hold(mu_);
  if (old_time_ == 0) {
    old_cpu_times_ = *times;
    old_time_ = now;
    return false;
  }
  const int64_t elapsed = now - old_time_;
  // The shares are ratios of ticks, so elapsed serves just to order the two samples. On refusal
  // the baseline stays, and windows go on being refused until the clock passes old_time_.
  if (elapsed <= 0) {
    env_.log("KX381-03", Sprintf("TaskSystemPerf invalid dTime=%v", static_cast<double>(elapsed)));
    return false;
  }
  const sys::SysCpuInfo& o = old_cpu_times_;
  sys::SysCpuInfo d;
  d.System = times->System - o.System;
  d.User = times->User - o.User;
  d.Nice = times->Nice - o.Nice;
  d.Iowait = times->Iowait - o.Iowait;
  d.Irq = times->Irq - o.Irq;
  d.Softirq = times->Softirq - o.Softirq;
  d.Steal = times->Steal - o.Steal;
  d.Guest = times->Guest - o.Guest;
  d.GuestNice = times->GuestNice - o.GuestNice;
  d.Idle = times->Idle - o.Idle;
  // The baseline advances only once the shares are accepted; a refused window is folded into the
  // next one, which then measures from the older sample.
  if (!SetCpuShares(env_, d, TickSum(d), pack)) return false;
  old_cpu_times_ = *times;
  old_time_ = now;
  return true;
}

TaskSystemPerfKube::TaskSystemPerfKube(HostTaskEnv env)
    : env_(CheckedHostTaskEnv(std::move(env))) {}

void TaskSystemPerfKube::Process(pack::CounterPack1& pack) {
  try {
    const std::shared_ptr<const config::Config> config = env_.config();
    if (!PassGate(env_, *config, config->CounterEnabledSysPerfKube_, kSysPerfKubeGate)) return;
    pack.CpuCores = env_.cpu_count();
    // Read after CpuCores is set, so a fault here still leaves the processor count in the pack.
    pack.HostIp = env_.identity()->IP;
  } catch (const std::exception& fault) {
    Recover(env_, kSysPerfKubeGate, fault);
  }
}

}  // namespace tarvek::agent::counter
