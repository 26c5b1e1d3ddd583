// Agent: the composition root. It owns every long-lived component of the agent (its parts), each
// made by the caller with its options and collaborators, starts them in the order of the run mode
// and stops them in the reverse order.
//
// Run modes, the first whose key is on wins: relay (fowarder_enabled), OTLP receiver
// (otel_grpc_server_enabled), open-source (oss_enabled), else the agent proper. Before the mode,
// a parent watch starts when exit_with_parent_process_enabled is on: for type 3 on
// PYTHON_PARENT_APP_PID, for type 2 on NODEJS_PARENT_APP_PID.
//
// Start returns once every part of the mode has started; the collector link's start waits for
// the first connection (or the shutdown flag). A fault escaping a part's Start is logged and the
// later parts are not started. Start and Stop are called from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/boot/parent_watch.h"
#include "agent/config/config.h"
#include "agent/data/send.h"
#include "common/base/result.h"

namespace tarvek::agent::trace {
class TraceRoad;
}  // namespace tarvek::agent::trace

namespace tarvek::agent::boot {

// A long-lived component as the Agent sees it. Its constructor starts no thread; Start does.
class Part {
 public:
  virtual ~Part() = default;
  virtual void Start() = 0;
  // Ends what Start began. Called once, in the reverse start order, and only for a part whose
  // Start returned. A part that runs until the process ends keeps this default.
  virtual void Stop() {}
};

// The calls the Agent makes on the process around its parts; all required.
struct AgentEnv {
  std::function<void(std::string_view code, std::string_view text)> print;  // print family
  std::function<std::string(const std::string&)> getenv;
  std::function<void(const std::string&, const std::string&)> setenv;
  // WatchTargetPythonNodeJSProcess: the running watch (null: none), kept by the Agent.
  std::function<std::unique_ptr<ParentWatch>(const std::string& pid)> watch_parent;
  std::function<Result<std::vector<int32_t>>(const std::string&)> find_pids;
  std::function<void(const std::string& command)> start_shell;  // runs it in a task of its own
};

// Every long-lived part; all required. Which of them start, and in which order, is the run
// mode's sequence in Agent::Start.
struct AgentParts {
  // The sender every part sends through (the link's part sets its target). First, so that it is
  // destroyed after every part and the road. Optional: a test's parts may have none.
  std::unique_ptr<data::Sender> sender;
  // The transaction road the parts share (meters, statistics tables, open transactions). Before
  // the parts, so that it is destroyed after every one of them. Optional: a test's parts may have
  // none.
  std::shared_ptr<trace::TraceRoad> road;
  std::unique_ptr<Part> data_text;       // the hashed-text dictionary
  std::unique_ptr<Part> otlp_server;     // the OTLP receiver, observer "OTELGrpcServer"
  std::unique_ptr<Part> profile_sender;  // the profile queue's sender
  std::unique_ptr<Part> net;             // the collector link, up to its first connection
  std::unique_ptr<Part> statistics_zip;  // the statistics packs' zip batcher
  std::unique_ptr<Part> statistics;      // the statistics tables' flusher (TimingSender)
  std::unique_ptr<Part> db_pools;        // the database-pool figures' flusher
  std::unique_ptr<Part> udp;             // the datagram receiver and its dispatch
  std::unique_ptr<Part> agent_info;      // the agent information sent once
  std::unique_ptr<Part> control;         // the collector's control commands
  std::unique_ptr<Part> active_stack;    // the stack-request task
  std::unique_ptr<Part> counters;        // the counter loop
  std::unique_ptr<Part> tag_counters;    // the tag counter loop
  std::unique_ptr<Part> pprof;           // self-diagnostics
  std::unique_ptr<Part> gpu_watch;       // the GPU watch
  std::unique_ptr<Part> log_watch;       // the log-file watcher
  std::unique_ptr<Part> relay;           // the TCP relay (relay mode)
};

enum class RunMode { kRelay, kOtlp, kOpenSource, kAgent };
RunMode SelectRunMode(const config::Config& config);

class Agent {
 public:
  // `config` is the configuration the run mode and the parent watch are chosen from.
  Agent(config::Config config, AgentEnv env, AgentParts parts);
  // Stop().
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The parent watch, then the run mode's parts in order (see Start in agent.cc).
  void Start();
  // Stops every started part in the reverse order; a second call does nothing.
  void Stop();

 private:
  // Starts `part` and records it for Stop.
  void Run(Part& part);
  void StartParentWatches();
  void StartOpenSourceLogProcess();
  void StartRunMode();
  // The parts of `mode` in their start order.
  std::vector<Part*> Sequence(RunMode mode) const;

  const config::Config config_;
  const AgentEnv env_;
  AgentParts parts_;
  std::vector<Part*> started_;  // in start order
  // The parent watches, for the life of the agent: they end the process when the parent goes.
  std::vector<std::unique_ptr<ParentWatch>> parent_watches_;
};

}  // namespace tarvek::agent::boot
