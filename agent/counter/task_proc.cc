/*
 * Measures CPU and memory for a configured process name, plus the agent's own share, and writes
 * them into the counter pack. Process picks one of two samplers by config; both run under mu_ and
 * turn cumulative CPU times into rates against the previous sample, kept in old_cpu_time_ and
 * old_time_. The psutil sampler reads from cache_, which a one-shot background task fills, so a
 * window that finds it empty reports zeros instead of waiting for the scan.
 */
#include "agent/counter/task_proc.h"

#include <exception>
#include <utility>

#include "common/base/arith.h"
#include "common/base/format.h"

namespace tarvek::agent::counter {
namespace {

constexpr GateLines kGate{"KX351-02", "Start counter, proc", "KX351-01", "Disable counter, proc",
                          "KX351",    "TaskProc Recover"};

double Figure(const sys::Figures& figures, const char* key) {
  auto at = figures.find(key);
  return at == figures.end() ? 0 : at->second;
}

// Adds to "cpu_time" the CPU ms each process of both samples used in between; returns the sum.
double AddCpuTime(sys::Figures& figures, const sys::CpuTimes& now, const sys::CpuTimes& old) {
  for (const auto& [pid, ms] : now) {
    auto before = old.find(pid);
    // A process without an earlier sample is left out, since its use within the window is unknown:
    // pid 7 going from 400 to 700 adds 300, while a new pid 9 at 900 adds nothing until the next
    // window.
    if (before == old.end()) continue;
    figures["cpu_time"] += static_cast<double>(ms) - static_cast<double>(before->second);
  }
  return Figure(figures, "cpu_time");
}

TaskProc::Sample TakeSample(sys::ProcessFigures result) {
  TaskProc::Sample sample;
  if (result.figures) sample.figures = std::move(*result.figures);
  if (result.cpu_times) sample.cpu_times = std::move(*result.cpu_times);
  return sample;
}

}  // namespace

TaskProc::TaskProc(HostTaskEnv env)
    : env_(CheckedHostTaskEnv(std::move(env))),
      num_cpu_(static_cast<double>(env_.cpu_count())),
      cache_(sys::NewProcessCache()),
      fill_(FillOptions()) {}

task::TaskOptions TaskProc::FillOptions() {
  task::TaskOptions options;
  options.name = "ProcCacheFill";
  options.clock = env_.clock;
  options.turn = [this] {
    std::string name;
    {
      MutexLock hold(fill_mu_);
      // The name is copied so that the scan runs without fill_mu_ held.
      name = fill_name_;
    }
    InitCacheFull(name);
    return task::Next::End();
  };
  options.on_fault = [this](const std::exception& fault) {
    env_.log(kGate.recover_code, std::string(kGate.recover) + fault.what());
    return task::Next::End();
  };
  return options;
}

TaskProc::~TaskProc() {
  // The turn uses this object's members, so it has to be over before they are destroyed.
  fill_.Stop();
  fill_.Join();
}

void TaskProc::Process(pack::CounterPack1& pack) {
  try {
    const std::shared_ptr<const config::Config> config = env_.config();
    if (!PassGate(env_, *config, config->CounterEnabledProc_, kGate)) return;
    const Sample sample = config->ProcessPsutilEnabled
                              ? ProcessInfoPsutil(config->AppProcessName, config->ProcessCacheReset)
                              : ProcessInfoOld(config->AppProcessName);
    pack.CpuProc = static_cast<float>(Figure(sample.figures, "cpu_proc"));
    pack.HeapUse = FloatToInt64(Figure(sample.figures, "heap_proc"));
    pack.Cputime = FloatToInt64(Figure(sample.figures, "cpu_proc_time"));
    if (config->MeterSelfEnabled) {
      env_.add_self_cpu(static_cast<float>(Figure(sample.figures, "self_cpu_proc")));
      env_.add_self_mem(FloatToInt64(Figure(sample.figures, "self_heap_proc") / 1024));
    }
  } catch (const std::exception& fault) {
    env_.log(kGate.recover_code, std::string(kGate.recover) + fault.what());
  }
}

TaskProc::Sample TaskProc::ProcessInfoOld(const std::string& name) {
  MutexLock hold(mu_);
  const int64_t now = env_.clock->SystemNow();
  Sample sample = TakeSample(sys::GetProcessInfo(name, *env_.sys));
  if (!old_cpu_time_.empty()) {
    // Returning here leaves the baseline and old_time_ alone, so the next good reading measures
    // across the gap.
    if (sample.figures.empty()) return sample;
    const double cpu_time = AddCpuTime(sample.figures, sample.cpu_times, old_cpu_time_);
    // Whole seconds: under one second (or a clock gone back) there is no rate this window.
    const int64_t seconds = (now - old_time_) / 1000;
    // 1000 ms of CPU over 5900 ms is divided by 5 whole seconds and gives 200 ms per second.
    if (seconds > 0) sample.figures["cpu_proc_time"] = cpu_time / static_cast<double>(seconds);
    old_cpu_time_ = sample.cpu_times;
    old_proc_info_ = sample.figures;
  } else {
    old_cpu_time_ = sample.cpu_times;
  }
  old_time_ = now;
  return sample;
}

TaskProc::Sample TaskProc::ProcessInfoPsutil(const std::string& name, int32_t cache_reset) {
  MutexLock hold(mu_);
  if (cache_reset != last_process_cache_reset_) {
    last_process_cache_reset_ = cache_reset;
    InitCacheFullAsync(name);
    env_.log("KX351-05",
             Sprintf("ProcessCacheReset changed to %d, init cache async ", cache_reset));
    // The baseline stays as it was, so the next sample covers the longer span.
    return {};
  }
  if (cache_->SizeAll() == 0) {
    // Asked for again in each window while the cache is empty, which also retries a fill that
    // failed; a fill still running is not disturbed.
    InitCacheFullAsync(name);
    return {};
  }
  Sample sample = TakeSample(sys::GetProcessInfoPsutil(name, *cache_, *env_.sys));
  const int64_t now = env_.clock->SystemNow();
  const double self_cpu_time = Figure(sample.figures, "self_cpu_time");
  if (old_time_ != 0) {
    const double cpu_time = AddCpuTime(sample.figures, sample.cpu_times, old_cpu_time_);
    const double d = static_cast<double>(now - old_time_);
    if (d > 0) {
      // With 4 processors, d = 5000 and cpu_time = 1000, cpu_proc_time is 1000 / 5 = 200 ms per
      // second and cpu_proc is 1000 / 20000 * 100 = 5 percent of what those processors can give.
      sample.figures["cpu_proc_time"] = cpu_time / (d / 1000);
      sample.figures["cpu_proc"] = cpu_time / (num_cpu_ * d) * 100;
      sample.figures["self_cpu_proc"] = (self_cpu_time - old_self_cpu_time_) / (num_cpu_ * d) * 100;
    }
  }
  // The agent's CPU time is kept from the first sample on, so that the next window measures the
  // window and not the agent's whole life.
  old_time_ = now;
  old_cpu_time_ = sample.cpu_times;
  old_self_cpu_time_ = self_cpu_time;
  return sample;
}

void TaskProc::InitCacheFull(const std::string& name) {
  if (cache_->InitFromOsinfo(name, *env_.sys)) return;
  env_.log("KX351-07", "osinfo failed, using psutil fallback");
  if (cache_->InitFromPsutil(name, *env_.sys)) return;
  env_.log("KX351-04", "Background cache init: both osinfo and psutil failed");
}

bool TaskProc::InitCacheFullAsync(const std::string& name) {
  {
    MutexLock hold(fill_mu_);
    // Running is tested and the name written under one lock, and a running fill keeps the name it
    // was started with. The lock is released before Start, since the new turn takes it to read the
    // name.
    if (fill_.Running()) return false;
    fill_name_ = name;
  }
  return fill_.Start();
}

// Takes no lock, so a fill that is just starting can still read its name while the caller waits.
void TaskProc::WaitCacheFill() { fill_.Join(); }

std::shared_ptr<TaskProc> NewTaskProc(HostTaskEnv env) {
  return std::make_shared<TaskProc>(std::move(env));
}

}  // namespace tarvek::agent::counter
