#include "agent/util/sys/sys_env.h"

#include <unistd.h>

#include <memory>

#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::sys {

const osinfo::ProbeEnv& SysEnv::Probes() const {
  CHECK(probes != nullptr) << "system information without its probes";
  return *probes;
}

const HostStats& SysEnv::Host() const {
  CHECK(host != nullptr) << "system information without its host service";
  return *host;
}

void SysEnv::Log(std::string_view code, std::string_view text) const {
  CHECK(log) << "system information without its log";
  log(code, text);
}

int16_t SysEnv::AppType() const {
  CHECK(app_type) << "system information without the application type";
  return app_type();
}

int32_t SysEnv::SelfPid() const {
  return self_pid != 0 ? self_pid : static_cast<int32_t>(getpid());
}

SysEnv ProcessSysEnv(std::function<int16_t()> app_type) {
  SysEnv env;
  env.probes = &osinfo::DefaultProbeEnv();
  env.host = &DefaultHostStats();
  env.log = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  env.app_type = std::move(app_type);
  return env;
}

const SysEnv& DefaultSysEnv() {
  static const NoDestructor<SysEnv> env(ProcessSysEnv(nullptr));
  return *env;
}

}  // namespace tarvek::agent::sys
