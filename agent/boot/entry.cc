#include "agent/boot/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "agent/boot/agent.h"
#include "agent/boot/agent_config.h"
#include "agent/boot/agent_parts.h"
#include "agent/boot/boot.h"
#include "agent/boot/command_line.h"
#include "agent/config/store.h"
#include "agent/daemon/daemon.h"
#include "agent/daemon/pid_lock.h"
#include "agent/kube/container.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/end_process.h"
#include "common/base/env.h"
#include "common/base/fault.h"

namespace tarvek::agent::boot {
namespace {

// How long the launching command waits for the daemon child to hold its locks.
constexpr int64_t kDaemonReadyTimeoutMs = 5000;

void PrintVersion() {
  std::printf("ver %s, buildno %s\n", AgentVersion().c_str(), AgentBuildNo().c_str());
}

// "yyyy/mm/dd hh:mm:ss <text>" in local time on standard error.
void FatalLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

// Foreground: SIGTERM and SIGINT still end the process by their default action, after one line
// in the log. Called before any other thread starts, so that every thread keeps both blocked
// and only the watcher takes them (programs the agent starts get an empty mask).
void WatchStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return;
  std::thread([stop] {
    pthread_setname_np(pthread_self(), "stop-signals");
    int received = 0;
    if (sigwait(&stop, &received) != 0) return;
    logutil::Infoln("KX631-01", "Agent Shutdown by ", received == SIGTERM ? "SIGTERM" : "SIGINT");
    std::signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(received);
    ::_exit(128 + received);  // not reached
  }).detach();
}

// The first word of the command line: the path by which the program was started.
std::string ProgramPathOf(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string() : argv[0];
}

int RunDaemon(AgentConfig& configured, const std::vector<std::string>& argv,
              const std::string& home, const std::string& pid_file) {
  config::ConfigStore& store = configured.store();
  daemon::DaemonSettings settings;
  settings.pid_file_name = pid_file;
  settings.pid_file_perm = 0644;
  settings.work_dir = home;
  settings.umask = 027;
  settings.args = argv;
  settings.environ = Environ();
  settings.ready_timeout_ms = kDaemonReadyTimeoutMs;
  daemon::DaemonService service(std::move(settings));
  const Result<std::optional<pid_t>> started = service.StartOrRecognise();
  if (!started.ok()) {
    FatalLine(started.error());
    return 1;
  }
  if (started.value()) return 0;  // the parent

  // The child. Its standard streams lead to /dev/null, so the log file is opened now rather than
  // at the log task's first turn: no line of the child is lost.
  logutil::GetLogger().Process();
  // Release runs however the child ends; the pid lock, declared after it, goes first.
  struct ReleaseAtEnd {
    daemon::DaemonService& service;
    ~ReleaseAtEnd() { service.Release(); }
  } release{service};
  std::unique_ptr<daemon::FileLock> pid_lock;
  if (store.Get()->PidLockEnabled && !pid_file.empty()) {
    try {
      pid_lock =
          daemon::TakePidLock(daemon::PidLockPath(home, pid_file), service.PidFileDescriptor());
    } catch (const Fault& error) {
      logutil::Println("KX108", "Error:", error.what());
      service.ReportFailure(error.what());
      return 1;
    }
  }
  service.ReportReady();
  configured.ObserveSecurity();
  const config::Config config = *store.Get();
  Agent agent(config, ProcessAgentEnv(), MakeAgentParts(config, configured, ProgramPathOf(argv)));
  // The agent starts on a thread of its own, as its start waits for the first connection, and
  // SIGTERM is served here meanwhile. The child then lets go of its locks and ends at once, its
  // parts running to the end: a start still waiting cannot be stopped.
  std::thread([&agent] {
    pthread_setname_np(pthread_self(), "boot");
    agent.Start();
  }).detach();
  const std::string error = daemon::ServeSignals();
  if (!error.empty()) logutil::Println("KX001", "Error:", error);
  pid_lock.reset();
  service.Release();
  sys::EndProcess(0);
}

int Run(const std::vector<std::string>& argv) {
  const CommandLine line = ParseCommandLine(argv);
  switch (line.action) {
    case CommandLine::Action::kError:
      std::fputs(line.text.c_str(), stderr);
      return line.Status();
    case CommandLine::Action::kHelp:
      std::fputs(line.text.c_str(), stdout);
      return line.Status();
    case CommandLine::Action::kVersion:
      PrintVersion();
      return line.Status();
    case CommandLine::Action::kContainer:
      try {
        kube::CreateContainerConf(line.container_id);
      } catch (const Fault& error) {
        logutil::Printf("KX632", "Failed to create container.conf: %v", error.what());
        return 1;
      }
      logutil::Printf("KX633", "Successfully created container.conf with containerid=%s",
                      line.container_id);
      return 0;
    case CommandLine::Action::kRun:
      break;
  }

  // A foreground agent shows its warnings and errors on standard error from the first
  // configuration line on; a daemon's console is gone once it detaches.
  if (line.daemon != 1) {
    WatchStopSignals();
    logutil::SetConsoleErrors(true);
  }
  // The configuration and identity of the agent, owned here for the rest of the run. The
  // configuration's first use exports the agent home; then the log's task starts (its first turn
  // opens the file there) and the configuration's reload task.
  AgentConfig configured;
  config::ConfigStore& store = configured.store();
  store.Get();
  logutil::GetLogger().Start();
  store.StartReloadTask();
  store.SetAppType(static_cast<int16_t>(line.app_type));
  const std::string home = store.GetTarvekHome();
  const std::string pid_file = GetEnv("TARVEK_PID_FILE");

  if (line.daemon == 1) return RunDaemon(configured, argv, home, pid_file);

  configured.ObserveSecurity();
  const config::Config config = *store.Get();
  Agent agent(config, ProcessAgentEnv(), MakeAgentParts(config, configured, ProgramPathOf(argv)));
  agent.Start();
  store.WaitForShutdown();
  logutil::Println("KX631", "Agent Shutdown");
  agent.Stop();
  // The process ends with the agent still in place: the parts that run until the process ends
  // may still reach the stopped ones.
  sys::EndProcess(0);
}

}  // namespace

int AgentMain(const std::vector<std::string>& argv) {
  try {
    return Run(argv);
  } catch (const std::exception& fault) {
    logutil::Println("KX000", " Recover", fault.what());
  } catch (...) {
    logutil::Println("KX000", " Recover", "unknown fault");
  }
  return 1;
}

}  // namespace tarvek::agent::boot
