/*
 * Puts together the topology node of this host. Process runs netstat, parses its output against
 * the local address set, and then adds the attributes that say which agent the node belongs to.
 * All it needs from outside comes through Options, which ProcessStatusDetectorOptions fills with
 * the real clock, netstat, interfaces and log.
 */
#include "agent/topology/status_detector.h"

#include <unistd.h>

#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/check.h"
#include "common/util/iputil/iputil.h"

namespace tarvek::agent::topology {

std::string AppTypeName(int32_t app_type) {
  switch (app_type) {
    case 2:
      return "nodejs";
    case 4:
    case 21:
      return "php";
    case 7:
    case 22:
      return "dotnet";
    case 8:
    case 23:
      return "golang";
    default:
      return "python";
  }
}

StatusDetector::StatusDetector(Options options) : options_(std::move(options)) {
  // Process calls these without testing them, so an unset one has to stop the program here.
  CHECK(options_.config && options_.clock && options_.agent_ip && options_.program_path &&
        options_.netstat && options_.interfaces.interfaces && options_.interfaces.addresses &&
        options_.print);
}

std::shared_ptr<NODE> StatusDetector::Process() const {
  std::shared_ptr<NODE> node;
  const Result<std::string> output = options_.netstat();
  if (output.ok()) {
    // The local addresses are gathered only once there is output to parse; a failed run does not
    // list the interfaces.
    node = ParseNetstat(output.value(), *LocalIPs(options_.interfaces, options_.print));
  } else {
    options_.print("KXATO001", "Error Get NetStat, " + output.error());
    node = ::tarvek::topology::NewNODE();
  }
  // One snapshot serves both "type" and "was", so a reload in between cannot mix two
  // configurations.
  const std::shared_ptr<const config::Config> conf = options_.config();
  // Reached after success and failure alike, so a node without links still identifies its agent.
  node->Attr->PutString("type", AppTypeName(conf->AppType));
  node->Attr->PutString("was", conf->AppProcessName);
  node->Attr->PutLong("time", options_.clock->Now());
  node->Attr->PutString("ip", iputil::ToStringInt(options_.agent_ip()));
  node->Attr->PutLong("pid", static_cast<int64_t>(::getpid()));
  node->Attr->PutString("pnam", options_.program_path());
  return node;
}

StatusDetector::Options ProcessStatusDetectorOptions(config::ConfigFn config,
                                                     std::function<int32_t()> agent_ip,
                                                     std::string program_path) {
  StatusDetector::Options o;
  o.config = std::move(config);
  o.clock = &dateutil::SystemClock();
  o.agent_ip = std::move(agent_ip);
  // The path is copied into the function, so it stays the one given at wiring.
  o.program_path = [path = std::move(program_path)] { return path; };
  o.netstat = [] { return Netstat(kNetstatTimeoutMs); };
  o.interfaces = SystemInterfaces();
  o.print = [](std::string_view code, std::string_view text) { logutil::Println(code, text); };
  return o;
}

}  // namespace tarvek::agent::topology
