// HostTaskEnv: the seams of the process and host counter tasks (TaskProc, TaskHeapMem,
// TaskPackVersion, TaskSystemPerf, TaskSystemPerfKube), so that a test hands them a configuration
// record, a clock, fixture probes and recorders of its own. ProcessHostTaskEnv wires the
// agent's.
//
// Every task follows one shape: its gate key is read from the configuration at every window; a
// closed gate logs the task's disable line (with _counter_log_enabled) and leaves the pack alone;
// an open gate logs the start line (with _counter_log_enabled) and fills the task's fields. A
// failure inside is logged with the task's recovery code and the fields not yet filled keep their
// values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/store.h"
#include "agent/counter/counter_task_seams.h"
#include "agent/meter/meter_self.h"
#include "agent/secure/security_master.h"
#include "agent/util/sys/sys_env.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::counter {

struct HostTaskEnv {
  // Every member is required; CheckedHostTaskEnv() checks them.
  config::ConfigFn config;                 // read at every window
  dateutil::Clock* clock = nullptr;        // the local clock (SystemNow); not owned
  std::shared_ptr<const sys::SysEnv> sys;  // host and process probes
  std::function<int()> cpu_count;          // processors the agent may run on
  std::function<std::string()> home;       // the agent home (its file system's disk figure)
  std::function<std::shared_ptr<const secure::MasterState>()> identity;
  std::function<void(float)> add_self_cpu;    // the self meter's CPU samples (percent)
  std::function<void(int64_t)> add_self_mem;  // the self meter's memory samples (KiB)
  // A coded line of the rate-limited print family.
  std::function<void(std::string_view code, std::string_view text)> log;
};

// `store`'s configuration and agent home, the system clock, the probes of `host` (shared with the
// env) with the configuration's application type, the affinity processor count taken at start,
// `master`'s identity, the self meter `self` and the agent log. The store, the master and the meter
// outlive the env.
HostTaskEnv ProcessHostTaskEnv(config::ConfigStore& store, const secure::SecurityMaster& master,
                               meter::MeterSelf& self,
                               std::shared_ptr<const sys::HostSources> host);

// `env` with every seam present; a missing one is a broken contract.
const HostTaskEnv& CheckedHostTaskEnv(const HostTaskEnv& env);

// Logs the start or disable line of `lines` when `config` has _counter_log_enabled and returns
// `open` (the recovery line is the task's own).
bool PassGate(const HostTaskEnv& env, const config::Config& config, bool open,
              const GateLines& lines);

}  // namespace tarvek::agent::counter
