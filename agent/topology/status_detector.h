// StatusDetector: the host's TCP picture for the collector's topology request, as a NODE
// (common/lang/topology/node.h) filled from the output of netstat (netstat.h) and the local
// address set (local_ips.h), with these attributes, in this order:
//
//   "type"  text: by application type 2 "nodejs"; 4, 21 "php"; 7, 22 "dotnet"; 8, 23 "golang";
//           any other "python"
//   "was"   text: app_process_name
//   "time"  decimal: the corrected clock (Clock::Now) in milliseconds
//   "ip"    text: the agent's address (the IP of the security master) in dotted form
//   "pid"   decimal: the agent's process id
//   "pnam"  text: the path by which the agent program was started (sys::ProgramPath)
//
// When netstat cannot be run, fails or does not end within kNetstatTimeoutMs (it is then killed),
// "KXATO001" is printed with the error and the node has the attributes only. Process never fails
// and runs netstat once per call on the caller's thread, waiting for it at most that long; calls
// may come from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/store.h"
#include "agent/topology/local_ips.h"
#include "agent/topology/netstat.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::topology {

// The "type" attribute of an application type.
std::string AppTypeName(int32_t app_type);

class StatusDetector {
 public:
  // Every seam is required (the constructor checks them); ProcessStatusDetectorOptions() wires
  // the process-wide ones.
  struct Options {
    config::ConfigFn config;
    dateutil::Clock* clock = nullptr;   // not owned
    std::function<int32_t()> agent_ip;  // four big-endian bytes
    std::function<std::string()> program_path;
    NetstatRunner netstat;
    InterfaceSource interfaces;
    LogFn print;  // the rate-limited print family
  };

  explicit StatusDetector(Options options);

  // The node of the host now; never null.
  std::shared_ptr<NODE> Process() const;

 private:
  const Options options_;
};

// The agent's seams: `config`, the system clock, `agent_ip`, `program_path` (the first word of the
// agent's command line), the host's netstat and interfaces, and the agent log's print family.
StatusDetector::Options ProcessStatusDetectorOptions(config::ConfigFn config,
                                                     std::function<int32_t()> agent_ip,
                                                     std::string program_path);

}  // namespace tarvek::agent::topology
