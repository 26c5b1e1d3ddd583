#include "agent/util/sys/sys_env.h"

#include <unistd.h>

#include <memory>

#include "agent/config/store.h"
#include "agent/util/logutil/logutil.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::sys {

const osinfo::ProbeEnv& SysEnv::Probes() const {
  return probes != nullptr ? *probes : osinfo::DefaultProbeEnv();
}

const HostStats& SysEnv::Host() const { return host != nullptr ? *host : DefaultHostStats(); }

void SysEnv::Log(std::string_view code, std::string_view text) const {
  if (log) {
    log(code, text);
  } else {
    logutil::Println(code, text);
  }
}

int16_t SysEnv::AppType() const {
  if (app_type) return app_type();
  return config::GetConfig()->AppType;
}

int32_t SysEnv::SelfPid() const {
  return self_pid != 0 ? self_pid : static_cast<int32_t>(getpid());
}

const SysEnv& DefaultSysEnv() {
  static const NoDestructor<SysEnv> env;
  return *env;
}

}  // namespace tarvek::agent::sys
