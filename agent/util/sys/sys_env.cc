/*
 * Gives checked access to the facade's sources and wires them to the real machine. ProcessSysEnv
 * joins a shared HostSources, the agent log and the caller's application type into one env; a part
 * left unset is noticed only when its accessor is first called.
 */
#include "agent/util/sys/sys_env.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"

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

namespace {

HostStats::Options SystemHostStats() {
  HostStats::Options options;
  options.clock = &dateutil::SystemClock();
  return options;
}

}  // namespace

// Members are initialised in declaration order, so cache_ must stay declared before probes_, which
// is built over it.
HostSources::HostSources() : probes_(osinfo::ProcessProbeEnv(cache_)), host_(SystemHostStats()) {}

std::shared_ptr<const SysEnv> ProcessSysEnv(std::shared_ptr<const HostSources> sources,
                                            std::function<int16_t()> app_type) {
  struct Held {
    std::shared_ptr<const HostSources> sources;
    SysEnv env;
  };
  auto held = std::make_shared<Held>();
  // Both addresses are taken before `sources` is moved from below; the move hands over ownership
  // and leaves the HostSources object where it is.
  held->env.probes = &sources->probes();
  held->env.host = &sources->host();
  held->env.log = [](std::string_view code, std::string_view text) {
    logutil::Println(code, text);
  };
  held->env.app_type = std::move(app_type);
  held->sources = std::move(sources);
  // An aliasing pointer: it points at the env but shares ownership of the whole Held, so the
  // HostSources live until the last copy is gone.
  return std::shared_ptr<const SysEnv>(held, &held->env);
}

}  // namespace tarvek::agent::sys
