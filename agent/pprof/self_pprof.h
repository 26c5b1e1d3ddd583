// SelfPProf: the agent's self-diagnostics, one per agent, switched by configuration keys that
// are read afresh at every turn.
//
// While pprof_enabled is on, the diagnostics task ("selfpprof") turns every pprof_interval ms
// (at least kMinIntervalMs): it logs the live task and native-call counts and the allocator's
// figures, records a CPU profile into <agent home>/logs/cpupprof<yyyymmddhhmmss UTC>.pprof while
// pprof_cpu_enabled is on, and serves the HTTP diagnostics pages (http_server.h) on
// pprof_http_address while pprof_http_enabled is on, from a thread of its own ("pprof-server",
// one serving call per start). The pages have no authentication: an address whose host is not a
// loopback address (IsLoopbackHost) is refused unless pprof_http_remote_allowed is on.
//
// The task ends at the first turn that sees shutdown on or pprof_enabled off, stopping profile and
// server; Run starts it again. After Stop it never starts again.
//
// Lines go through the print family (one per code and log interval), except the shutdown line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/config_log.h"
#include "agent/config/observer.h"
#include "agent/config/store.h"
#include "agent/pprof/http_server.h"
#include "agent/pprof/runtime_stats.h"
#include "common/base/mutex.h"
#include "common/util/dateutil/clock.h"
#include "common/util/task/periodic_task.h"

namespace tarvek::agent::pprof {

class SelfPProf {
 public:
  static constexpr int64_t kMinIntervalMs = 1000;

  struct Options {
    std::function<std::shared_ptr<const config::Config>()> config;  // required
    std::function<std::string()> home;                              // required: the agent home
    dateutil::Clock* clock = nullptr;                               // required; not owned
    config::ConfigLog* log = nullptr;                               // required; not owned
    HttpServerMaker http_server;  // required: makes the server of each start
  };

  explicit SelfPProf(Options options);
  // Stop().
  ~SelfPProf();
  SelfPProf(const SelfPProf&) = delete;
  SelfPProf& operator=(const SelfPProf&) = delete;

  // Starts the diagnostics task when pprof_enabled is on and it does not run.
  void Run() EXCLUDES(run_mu_);
  // Ends the task after its current turn (profile and server stopped) and joins its threads; Run
  // does nothing afterwards.
  void Stop() EXCLUDES(run_mu_, http_mu_);

  // The steps of a turn, also used when the task ends.
  void StartCpuPProf() EXCLUDES(cpu_mu_);
  void StopCpuPProf() EXCLUDES(cpu_mu_);
  // Serves until StopHttpPProf or a failure (blocks; runs on the server task).
  void StartHttpPProf(const std::string& address) EXCLUDES(http_mu_);
  void StopHttpPProf() EXCLUDES(http_mu_);
  void PrintMemUsage();

  bool IsStart() const { return is_start_.load(); }
  bool IsStartCpuPProf() const { return is_start_cpu_.load(); }
  bool IsStartHttpPProf() const { return is_start_http_.load(); }
  // The path of the profile file being written ("" when none).
  std::string PProfFile() const EXCLUDES(cpu_mu_);
  // The port of the serving server, 0 when none.
  int HttpPort() const EXCLUDES(http_mu_);

 private:
  task::TaskOptions DiagnosticsTask();
  // One turn of the task: its end when shutdown is on or pprof_enabled off, else Turn.
  task::Next TaskTurn();
  // The task's start line, once per start (at its first turn, or as it leaves when it never
  // turned).
  void LogStartLine();
  void Turn(const config::Config& conf);
  // Starts a server task unless one still runs.
  void StartHttpTask(const std::string& address) EXCLUDES(http_mu_);

  const std::function<std::shared_ptr<const config::Config>()> config_;
  const std::function<std::string()> home_;
  dateutil::Clock& clock_;
  config::ConfigLog& log_;
  const HttpServerMaker make_http_server_;
  MemTracker mem_;

  std::atomic<bool> is_start_{false};
  std::atomic<bool> is_start_cpu_{false};
  std::atomic<bool> is_start_http_{false};
  // The application type of the last turn: names the keys in the lines as the file writes them.
  std::atomic<int32_t> app_type_{3};
  std::atomic<bool> start_line_due_{false};
  // The wait after the current turn; the task's thread only.
  int64_t interval_ms_ = kMinIntervalMs;

  // Run and Stop one at a time, so that a start never follows a stop.
  Mutex run_mu_;

  // The profile file, touched by the diagnostics task only; mu for the readers.
  mutable Mutex cpu_mu_;
  int pprof_fd_ GUARDED_BY(cpu_mu_) = -1;
  std::string pprof_file_ GUARDED_BY(cpu_mu_);

  // The server and its task.
  mutable Mutex http_mu_;
  std::shared_ptr<HttpServer> http_srv_ GUARDED_BY(http_mu_);
  std::thread http_task_ GUARDED_BY(http_mu_);  // the "pprof-server" thread, one serving call
  bool http_task_done_ GUARDED_BY(http_mu_) = true;
  bool http_stop_requested_ GUARDED_BY(http_mu_) = false;

  // The diagnostics task. Last: stopped and joined before the other members go.
  task::PeriodicTask task_;
};

// Calls Run once and registers `self` (held weakly) as the configuration observer "SelfPProf" in
// `observers`, so that every applied reload calls Run.
void RunAndObserve(const std::shared_ptr<SelfPProf>& self, config::ObserverRegistry& observers);

// Creates a SelfPProf and hands it to RunAndObserve.
std::shared_ptr<SelfPProf> NewSelfPProf(SelfPProf::Options options,
                                        config::ObserverRegistry& observers);

// The agent's SelfPProf options: the configuration, agent home and log of `store` (which outlives
// the SelfPProf) and the system clock.
SelfPProf::Options ProcessSelfPProfOptions(config::ConfigStore& store);

}  // namespace tarvek::agent::pprof
