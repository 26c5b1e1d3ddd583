/*
 * Keeps an external GPU tool running and turns the XML it streams into packs. Each task turn
 * checks the switch and then blocks in RunTool, which spawns the tool, reads its pipe, joins
 * trimmed lines into documents and passes each finished one through HandleReport to the sink, on
 * the same thread. The process id of the tool is shared with the thread that stops the watch, so
 * mu_ guards it. The outcome of a run decides whether the next turn starts at once or after the
 * pause.
 */
#include "agent/nvidia/nvidia_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "agent/config/store.h"
#include "agent/data/send.h"
#include "agent/nvidia/gpu_packs.h"
#include "agent/nvidia/nvidia_smi.h"
#include "agent/secure/security_master.h"
#include "agent/util/logutil/logutil.h"
#include "agent/util/sys/look_path.h"
#include "common/base/check.h"
#include "common/base/unicode.h"
#include "common/base/unique_fd.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::nvidia {

namespace {

// Runs while options_ is being initialized, so a missing clock is caught before clock_
// dereferences it and a missing callback before the task can call it.
NvidiaWatch::Options Checked(NvidiaWatch::Options options) {
  CHECK(options.enabled && options.identity && options.sink && options.clock != nullptr)
      << "GPU watch without its switch, identity, sink or clock";
  return options;
}

}  // namespace

NvidiaWatch::Options ProcessNvidiaWatchOptions(std::string path, config::ConfigFn config,
                                               const secure::SecurityMaster& master,
                                               data::Sender& sender) {
  NvidiaWatch::Options options;
  options.path = std::move(path);
  // config() is called at every check, not once here, so the watch follows the switch as it stands
  // at each turn.
  options.enabled = [config = std::move(config)] { return config()->NvidiasmiEnabled; };
  options.identity = [&master] {
    const auto state = master.Get();
    return NvidiaWatch::Identity{state->PCODE, state->OID};
  };
  options.sink = [&sender](pack::PackPtr p) { sender.SendHide(std::move(p)); };
  options.clock = &dateutil::SystemClock();
  return options;
}

NvidiaWatch::NvidiaWatch(Options options)
    : options_(Checked(std::move(options))), clock_(*options_.clock), task_(MakeTaskOptions()) {}

task::TaskOptions NvidiaWatch::MakeTaskOptions() {
  task::TaskOptions o;
  o.name = "nvidiasmi";
  o.clock = &clock_;
  o.turn = [this] { return TurnBody(); };
  o.on_fault = [this](const std::exception& fault) {
    logutil::Println("KXNVIDIA-01", "Recover ", std::string(fault.what()));
    return task::Next::Wait(options_.pause_ms);
  };
  // A running tool is killed at Stop: its output ends, and so does the run.
  o.interrupt = [this] {
    MutexLock guard(mu_);
    KillLocked();
  };
  return o;
}

NvidiaWatch::~NvidiaWatch() { Stop(); }

void NvidiaWatch::Start() { task_.Start(); }

void NvidiaWatch::Stop() {
  task_.Stop();
  task_.Join();
}

// The tool leads its own group, so the negated id signals it and its children. The check matters
// because kill with 0 would signal the agent's own group, and clearing child_ keeps a later call
// from signalling an id that has been reaped and reused.
void NvidiaWatch::KillLocked() {
  if (child_ > 0) ::kill(-child_, SIGKILL);
  child_ = 0;
}

task::Next NvidiaWatch::Turn() { return task_.RunTurn(); }

task::Next NvidiaWatch::TurnBody() {
  if (task_.Stopping()) return task::Next::End();
  if (!options_.enabled()) return task::Next::Wait(options_.pause_ms);
  return RunTool() ? task::Next::Now() : task::Next::Wait(options_.pause_ms);
}

bool NvidiaWatch::RunTool() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  const std::vector<std::string> words = {options_.path, "-x", "-q", "-a", "-l", "5"};
  cmdutil::Streams streams;
  streams.out = write_end.get();
  pid_t pid = 0;
  {
    // Stop raises the stop flag before its interrupt takes mu_: either the tool is not started
    // or the interrupt finds it.
    MutexLock guard(mu_);
    if (task_.Stopping()) return false;
    if (cmdutil::SpawnProgram(options_.path, words, streams, /*own_group=*/true, &pid) != 0) {
      return false;
    }
    child_ = pid;
  }
  // The parent's copy must go, or read would never report the end of the tool's output.
  write_end.Close();

  // However the run ends, the tool's group is killed and the tool reaped.
  struct Reaper {
    NvidiaWatch* watch;
    pid_t pid;
    ~Reaper() {
      {
        MutexLock guard(watch->mu_);
        if (watch->child_ == pid) watch->KillLocked();
      }
      // Waits without mu_, so a concurrent Stop can still take the lock; child_ is already
      // cleared, hence no signal can follow the reaping.
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{this, pid};

  std::string document;
  std::string line;
  int64_t lines = 0;
  // Takes one complete line; true when the line limit is reached.
  auto take = [&]() {
    ++lines;
    const std::string_view trimmed = TrimSpace(line);
    document.append(trimmed);
    if (trimmed == kCloseLine) {
      HandleReport(document);
      document.clear();
    }
    line.clear();
    return lines >= options_.max_lines;
  };

  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A last line without a newline still counts, so it can complete a report.
      if (!line.empty() && take()) return true;
      return false;
    }
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // A line may span reads: with "<gp" at the end of one chunk and "u>" opening the next, line
      // keeps the first part and becomes "<gpu>".
      line.append(rest.substr(0, nl));
      if (line.size() > kMaxLineBytes) return false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (take()) return true;
    }
  }
}

void NvidiaWatch::HandleReport(std::string_view document) {
  const std::optional<NvidiaSmi> report = ParseNvidiaSmi(document);
  if (!report) return;
  const Identity id = options_.identity();
  // The single Now() call gives all packs of a report the same time.
  for (auto& p : MakeGpuPacks(*report, id.pcode, id.oid, clock_.Now())) options_.sink(std::move(p));
}

std::unique_ptr<NvidiaWatch> NewProcessNvidiaWatch(config::ConfigFn config,
                                                   const secure::SecurityMaster& master,
                                                   data::Sender& sender) {
  std::string path = sys::LookPath("nvidia-smi");
  if (path.empty()) return nullptr;
  return std::make_unique<NvidiaWatch>(
      ProcessNvidiaWatchOptions(std::move(path), std::move(config), master, sender));
}

}  // namespace tarvek::agent::nvidia
