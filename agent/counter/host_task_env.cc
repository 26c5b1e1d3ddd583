/*
 * Wires the process and host counter tasks to the running agent and gives them a shared seam check
 * and gate test. Most seams are closures that look their value up in the store or master when
 * called, so an env built once still follows a changed home or identity.
 */
#include "agent/counter/host_task_env.h"

#include "agent/osinfo/probe_env.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"

namespace tarvek::agent::counter {

HostTaskEnv ProcessHostTaskEnv(config::ConfigStore& store, const secure::SecurityMaster& master,
                               meter::MeterSelf& self,
                               std::shared_ptr<const sys::HostSources> host) {
  HostTaskEnv env;
  env.config = config::ReadFrom(store);
  env.clock = &dateutil::SystemClock();
  // `host` is moved from here on and must not be used below. The application type is passed as a
  // closure, not as a value fixed now.
  env.sys = sys::ProcessSysEnv(std::move(host), [&store] { return store.Get()->AppType; });
  env.cpu_count = [] { return osinfo::StartCpuCount(); };
  env.home = [&store] { return store.GetTarvekHome(); };
  env.identity = [&master] { return master.Get(); };
  env.add_self_cpu = [&self](float cpu) { self.AddCpu(cpu); };
  env.add_self_mem = [&self](int64_t mem) { self.AddMem(mem); };
  env.log = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  return env;
}

const HostTaskEnv& CheckedHostTaskEnv(const HostTaskEnv& env) {
  CHECK(env.config && env.clock != nullptr && env.sys != nullptr && env.cpu_count && env.home &&
        env.identity && env.add_self_cpu && env.add_self_mem && env.log)
      << "host counter task without all of its seams";
  return env;
}

// Unlike RunGated this runs nothing and catches nothing: the caller must itself stop on false. The
// log setting affects the lines only, never the result.
bool PassGate(const HostTaskEnv& env, const config::Config& config, bool open,
              const GateLines& lines) {
  if (config.CounterLogEnabled) {
    if (open) {
      env.log(lines.start_code, lines.start);
    } else {
      env.log(lines.disable_code, lines.disable);
    }
  }
  return open;
}

}  // namespace tarvek::agent::counter
