/*
 * Gathers what identifies this agent process and reports it once as a boot pack. Configuration,
 * identity and host values are first collected into a plain struct, and a separate builder turns
 * that struct into the pack, reaching the environment only through the two functions the struct
 * carries. The sending step runs both, logs the pack, adds the cloud entry, sends a copy and then
 * stores the original. That order matters: an entry put in after the copy would be missing from
 * what is sent.
 */
#include "agent/boot/agent_info.h"

#include <sched.h>
#include <unistd.h>

#include "agent/boot/boot.h"
#include "agent/config/store.h"
#include "agent/counter/agent_boot_info.h"
#include "agent/counter/task_agent_info.h"
#include "agent/data/send.h"
#include "agent/secure/security_master.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/module/http_module.h"
#include "agent/util/sys/sys_info.h"
#include "common/base/check.h"
#include "common/base/env.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::agent::boot {

// The affinity mask comes first, so a process pinned to 2 of 16 processors reports 2. If the call
// fails, for instance because the kernel's mask is larger than cpu_set_t, the online count is
// used, which ignores pinning. The result is at least 1 on that path, even when sysconf returns
// -1.
int32_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

AgentInfoSource ProcessAgentInfoSource(config::ConfigStore& store,
                                       const secure::SecurityMaster& master,
                                       const sys::SysEnv& sys_env) {
  // Each snapshot is held for the whole function, so the fields copied from it belong together.
  const std::shared_ptr<const config::Config> config = store.Get();
  const std::shared_ptr<const secure::MasterState> identity = master.Get();
  AgentInfoSource source;
  source.app_type = config->AppType;
  source.version = AgentVersion();
  source.buildno = AgentBuildNo();
  source.home = store.GetTarvekHome();
  source.now = dateutil::Now();
  source.pcode = identity->PCODE;
  source.oid = identity->OID;
  source.oname = identity->ONAME;
  source.okind = config->OKIND;
  source.onode = config->ONODE;
  source.pid = static_cast<int32_t>(::getpid());
  source.cpu_core = UsableCpuCount();
  // An unreadable processor table leaves the vendor empty.
  const Result<std::string> cpu_type = sys::GetCPUType(sys_env);
  source.cpu_vendor = cpu_type.ok() ? cpu_type.value() : std::string();
  source.memory = sys::GetMemorySize(sys_env);
  source.getenv = [](const std::string& name) { return GetEnv(name); };
  source.setenv = [](const std::string& name, const std::string& value) { SetEnv(name, value); };
  return source;
}

std::unique_ptr<pack::ParamPack> BuildAgentInfo(const AgentInfoSource& s) {
  // Both functions are called for every application type, and a default-constructed source has
  // neither, so it stops here.
  CHECK(s.getenv && s.setenv) << "boot information without its environment";
  auto p = pack::NewParamPack();
  p->Id = 2;
  p->header.Pcode = s.pcode;
  p->header.Oid = s.oid;
  p->header.Okind = s.okind;
  p->header.Onode = s.onode;
  p->header.Time = s.now;

  const bool dotnet = s.app_type == 7 || s.app_type == 22;
  // With type 4 the agent version appears twice, here and as "tarvek.agent_version"; with type 3
  // this entry comes from the environment and only the later one is the agent's.
  if (s.app_type == 4 || s.app_type == 8) {
    p->PutString("tarvek.version", s.version);
  } else if (dotnet) {
    p->PutString("tarvek.version", "");
  } else {
    p->PutString("tarvek.version", s.getenv("TARVEK_VERSION"));
  }
  if (dotnet) {
    p->PutString("framework.version", "");
    p->PutString("runtime.version", "");
  } else {
    p->PutString("tarvek.agent_version", s.version);
    p->PutString("tarvek.agent_buildno", s.buildno);
  }
  p->PutString("tarvek.home", s.home);
  // The export must precede the read: the entry takes what the environment returns, so it matches
  // the header time only once s.now is set there.
  s.setenv("tarvek.starttime", std::to_string(s.now));
  p->PutString("tarvek.starttime", s.getenv("tarvek.starttime"));
  p->PutString("tarvek.oname", s.oname);
  for (const char* name : {"tarvek.name", "tarvek.ip", "tarvek.port", "tarvek.hostname",
                           "tarvek.type", "tarvek.process"}) {
    p->PutString(name, s.getenv(name));
  }
  p->PutString("tarvek.pid", std::to_string(s.pid));
  p->PutString("os.arch", "amd64");
  p->PutString("os.name", "linux");
  p->PutString("os.productname", "");
  p->PutString("os.buildnumber", "");
  p->PutString("os.cpucore", std::to_string(s.cpu_core));
  p->PutString("os.cpuvendor", s.cpu_vendor);
  p->PutString("os.memory", std::to_string(s.memory));
  return p;
}

std::string BootInfoText(const pack::ParamPack& p) {
  std::string text = p.ToString();
  // "tarvek.version" is the language side's version for most types, empty unless that side
  // exported it: the pack keeps the empty entry, the line leaves it out. It is the first entry.
  constexpr std::string_view kEmptyVersion = "{tarvek.version=&{}, ";
  if (p.GetString("tarvek.version").empty()) {
    if (const size_t at = text.find(kEmptyVersion); at != std::string::npos) {
      // The match includes the opening brace, so it is put back: "{tarvek.version=&{},
      // tarvek.home=" becomes "{tarvek.home=". Text without the match is returned whole.
      text = text.substr(0, at) + "{" + text.substr(at + kEmptyVersion.size());
    }
  }
  return text;
}

void SendAgentInfo(config::ConfigStore& store, const secure::SecurityMaster& master,
                   const sys::SysEnv& sys_env, counter::CounterStaticAgentBootInfo& boot_info,
                   data::Sender& sender) {
  const std::shared_ptr<pack::ParamPack> p =
      BuildAgentInfo(ProcessAgentInfoSource(store, master, sys_env));
  logutil::Infoln("KX002", " Agent boot info\n", BootInfoText(*p));
  if (module::IsKicThroughModule(store.Get()->CloudMetadataUrl)) {
    SetEnv("CLOUD_PLATFORM", "kic");
    p->PutString("CLOUD_PLATFORM", "kic");
  }
  // The pack stays readable as the boot information after it is sent: the link gets a copy,
  // both with the identity in the header.
  sender.StampIdentity(*p);
  sender.SendSecureFlush(counter::CopyParamPack(*p), true);
  // The pack is stored last, after every change made to it here.
  boot_info.Set(p);
}

}  // namespace tarvek::agent::boot
