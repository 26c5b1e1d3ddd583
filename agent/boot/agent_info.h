// The boot-information pack: a ParamPack with Id 2 telling the collector what this agent is.
//
// Entries, all text values, in this order:
//   "tarvek.version"      types 4 and 8: the agent version; types 7 and 22: empty; other types:
//                         TARVEK_VERSION (empty when unset)
//   "framework.version", "runtime.version"              (types 7 and 22 only) empty
//   "tarvek.agent_version", "tarvek.agent_buildno"      (not for types 7 and 22)
//   "tarvek.home", "tarvek.starttime" (the corrected now, exported as the variable
//   "tarvek.starttime" and read back), "tarvek.oname" (identity), "tarvek.name", "tarvek.ip",
//   "tarvek.port", "tarvek.hostname", "tarvek.type", "tarvek.process" (variables of those names,
//   empty when unset), "tarvek.pid", "os.arch" = "amd64", "os.name" = "linux",
//   "os.productname" and "os.buildnumber" empty, "os.cpucore", "os.cpuvendor", "os.memory";
//   then "CLOUD_PLATFORM" = "kic", only when the cloud-metadata probe says so (added after the
//   pack was logged).
// Header: the identity's project code and object id, the configuration's kind and node, the
// corrected now.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/store.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/secure/security_master.h"
#include "agent/util/sys/sys_env.h"
#include "common/lang/pack/param_pack.h"

namespace tarvek::agent::data {
class Sender;
}  // namespace tarvek::agent::data

namespace tarvek::agent::boot {

// Everything the pack is built from; ProcessAgentInfoSource reads the agent's values.
struct AgentInfoSource {
  int16_t app_type = 3;
  std::string version;
  std::string buildno;
  std::string home;
  int64_t now = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  std::string oname;
  int32_t okind = 0;
  int32_t onode = 0;
  int32_t pid = 0;
  int32_t cpu_core = 0;
  std::string cpu_vendor;
  uint64_t memory = 0;
  std::function<std::string(const std::string&)> getenv;
  std::function<void(const std::string&, const std::string&)> setenv;
};
// The processor vendor and memory size come from `sys_env`.
AgentInfoSource ProcessAgentInfoSource(config::ConfigStore& store,
                                       const secure::SecurityMaster& master,
                                       const sys::SysEnv& sys_env);

// The pack without the cloud entry.
std::unique_ptr<pack::ParamPack> BuildAgentInfo(const AgentInfoSource& source);

// Builds the pack from the agent's values and `sys_env`, logs it (not rate-limited), adds the
// cloud entry when the probe at cloud_metadata_url says so (exporting CLOUD_PLATFORM), sends it
// with the SendSecureFlush of `sender` and flush on, and stores it in `boot_info`.
void SendAgentInfo(config::ConfigStore& store, const secure::SecurityMaster& master,
                   const sys::SysEnv& sys_env, counter::CounterStaticAgentBootInfo& boot_info,
                   data::Sender& sender);

// The pack's text as the boot-information line shows it: without an empty "tarvek.version".
std::string BootInfoText(const pack::ParamPack& p);

// The number of logical processors the process may run on.
int32_t UsableCpuCount();

}  // namespace tarvek::agent::boot
