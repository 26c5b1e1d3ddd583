// SysEnv: the sources and the log of the system information facade.
//
// The facade reads the agent's own probes (a ProbeEnv), the host-statistics service (HostStats),
// the configured application type and the agent's process id, and logs through a sink (the agent
// log's print family in the agent). Pointers are not owned and must outlive every call that uses
// the SysEnv.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/osinfo/probe_env.h"
#include "agent/util/sys/host_stats.h"

namespace tarvek::agent::sys {

// Takes a message code and the line's text.
using LogSink = std::function<void(std::string_view code, std::string_view text)>;

struct SysEnv {
  // Required, each of them (the accessors check).
  const osinfo::ProbeEnv* probes = nullptr;
  const HostStats* host = nullptr;
  LogSink log;
  std::function<int16_t()> app_type;
  int32_t self_pid = 0;  // getpid() when 0

  const osinfo::ProbeEnv& Probes() const;
  const HostStats& Host() const;
  void Log(std::string_view code, std::string_view text) const;
  int16_t AppType() const;
  int32_t SelfPid() const;
};

// The sources of the real machine: the probes' rate cache, the probes' env over it (root "/", the
// system clock) and the host-statistics service on the system clock. The agent makes one and
// shares it among the parts that read system figures, so that the rate probes of all of them
// compare with the same previous samples. It holds no thread.
class HostSources {
 public:
  HostSources();
  HostSources(const HostSources&) = delete;
  HostSources& operator=(const HostSources&) = delete;

  const osinfo::ProbeEnv& probes() const { return probes_; }
  const HostStats& host() const { return host_; }

 private:
  osinfo::RateCounterCache cache_;
  const osinfo::ProbeEnv probes_;
  const HostStats host_;
};

// The agent's seams: the probes and host service of `sources` (kept alive by the env),
// logutil::Println and the application type its owner hands in. Without an application type the
// env serves every figure but the matching of application processes (GetProcessInfo,
// InitFromOsinfo).
std::shared_ptr<const SysEnv> ProcessSysEnv(std::shared_ptr<const HostSources> sources,
                                            std::function<int16_t()> app_type);

}  // namespace tarvek::agent::sys
