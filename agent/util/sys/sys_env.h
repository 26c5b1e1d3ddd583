// SysEnv: the sources and the log of the system information facade.
//
// The facade reads the agent's own probes (a ProbeEnv), the host-statistics service (HostStats),
// the configured application type and the agent's process id, and logs through a sink (the agent
// log's print family in the agent). Pointers are not owned and must outlive every call that uses
// the SysEnv.
#pragma once

#include <cstdint>
#include <functional>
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

// The agent's seams: DefaultProbeEnv(), DefaultHostStats(), logutil::Println and the
// application type its owner hands in.
SysEnv ProcessSysEnv(std::function<int16_t()> app_type);
// The process-wide ProcessSysEnv() without an application type: enough for every figure but
// the matching of application processes (GetProcessInfo, InitFromOsinfo), whose callers hand in
// an env with one.
const SysEnv& DefaultSysEnv();

}  // namespace tarvek::agent::sys
