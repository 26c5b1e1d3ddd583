// Boot: picks the agent's run mode and starts that mode's components in order.
//
// Run modes, the first whose key is on wins: relay (fowarder_enabled), OTLP receiver
// (otel_grpc_server_enabled), open-source (oss_enabled), else the agent proper. Before the mode,
// a parent watch starts when exit_with_parent_process_enabled is on: for type 3 on
// PYTHON_PARENT_APP_PID, for type 2 on NODEJS_PARENT_APP_PID.
//
// Boot returns once every start step has returned; the collector link's start waits for the
// first connection (or the shutdown flag). A fault escaping a step is logged and the later steps
// are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "common/base/result.h"

namespace tarvek::agent::boot {

// The version text and build number of this build, copied into the boot component by the
// program entry before anything else.
inline constexpr std::string_view kAgentVersion = "2.13.2.20260204";
inline constexpr std::string_view kAgentBuildNo = "34da534";

void SetBuildInfo(std::string_view version, std::string_view buildno);
std::string AgentVersion();
std::string AgentBuildNo();

enum class RunMode { kRelay, kOtlp, kOpenSource, kAgent };
RunMode SelectRunMode(const config::Config& config);

// What Boot starts and reads, one callable each, all required; ProcessBootSteps() gives the
// process-wide ones.
struct BootSteps {
  std::function<void(std::string_view code, std::string_view text)> print;  // print family
  std::function<std::string(const std::string&)> getenv;
  std::function<void(const std::string&, const std::string&)> setenv;
  std::function<void(const std::string& pid)> watch_parent;  // WatchTargetPythonNodeJSProcess
  // The OTLP server of the configuration, started and registered as observer "OTELGrpcServer".
  std::function<void(const config::Config&)> start_otlp_server;
  std::function<void()> start_profile_sender;                  // trace::StartProfileSender
  std::function<void()> start_net;                             // collector link, first connection
  std::function<void()> start_udp;                             // datagram receiver (StartUdp)
  std::function<void()> send_agent_info;                       // SendAgentInfo
  std::function<void()> init_control_handler;                  // control::InitControlHandler
  std::function<void()> start_counter_manager;                 // counter::StartCounterManager
  std::function<void()> start_tag_counter_manager;             // countertag::StartTagCounterManager
  std::function<void()> start_pprof;                           // self-diagnostics
  std::function<void()> start_gpu_watch;                       // GPU watch
  std::function<void(const config::Config&)> start_forwarder;  // TCP relay task (relay mode)
  std::function<void()> start_log_watch;                       // log-file watcher (watch)
  std::function<Result<std::vector<int32_t>>(const std::string&)> find_pids;
  std::function<void(const std::string& command)> start_shell;  // runs it in a task of its own
};
BootSteps ProcessBootSteps();

// Boot with the process-wide configuration and steps.
void Boot();
void Boot(const config::Config& config, const BootSteps& steps);

}  // namespace tarvek::agent::boot
