#include "agent/nvidia/nvidia_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "common/base/env.h"
#include "common/base/unicode.h"
#include "common/base/unique_fd.h"
#include "common/util/cmdutil/cmdutil.h"

namespace tarvek::agent::nvidia {

std::string LookPath(std::string_view name) {
  const std::string path = GetEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

NvidiaWatch::NvidiaWatch(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : dateutil::SystemClock()),
      enabled_(options_.enabled ? options_.enabled
                                : [] { return config::GetConfig()->NvidiasmiEnabled; }),
      identity_(options_.identity ? options_.identity
                                  : [] {
                                      const auto state = secure::GetSecurityMaster().Get();
                                      return Identity{state->PCODE, state->OID};
                                    }),
      sink_(options_.sink ? options_.sink
                          : [](pack::PackPtr p) { data::SendHide(std::move(p)); }) {}

NvidiaWatch::~NvidiaWatch() { Stop(); }

void NvidiaWatch::Start() {
  MutexLock guard(mu_);
  if (stop_ || task_.joinable()) return;
  task_ = std::thread([this] { Task(); });
}

void NvidiaWatch::Stop() {
  std::thread task;
  {
    MutexLock guard(mu_);
    stop_ = true;
    KillLocked();
    task = std::move(task_);
  }
  cv_.NotifyAll();
  if (task.joinable()) task.join();
}

void NvidiaWatch::KillLocked() {
  if (child_ > 0) ::kill(-child_, SIGKILL);
  child_ = 0;
}

void NvidiaWatch::Task() {
  pthread_setname_np(pthread_self(), "nvidiasmi");
  for (;;) {
    {
      MutexLock guard(mu_);
      if (stop_) return;
    }
    Turn();
  }
}

void NvidiaWatch::Pause() {
  MutexLock lock(mu_);
  const int64_t start = clock_.SystemNow();
  while (!stop_) {
    const int64_t left = options_.pause_ms - (clock_.SystemNow() - start);
    if (left <= 0) break;
    clock_.WaitFor(lock, cv_, left);
  }
}

void NvidiaWatch::Turn() {
  {
    MutexLock guard(mu_);
    if (stop_) return;
  }
  try {
    if (!enabled_()) {
      Pause();
      return;
    }
    if (!RunTool()) Pause();
  } catch (const std::exception& fault) {
    logutil::Println("KXNVIDIA-01", "Recover ", std::string(fault.what()));
    Pause();
  }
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
    MutexLock guard(mu_);
    if (stop_) return false;
    if (cmdutil::SpawnProgram(options_.path, words, streams, /*own_group=*/true, &pid) != 0) {
      return false;
    }
    child_ = pid;
  }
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
      if (!line.empty() && take()) return true;
      return false;
    }
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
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
  const Identity id = identity_();
  for (auto& p : MakeGpuPacks(*report, id.pcode, id.oid, clock_.Now())) sink_(std::move(p));
}

void InitNvidiaWatch() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = LookPath("nvidia-smi");
    if (path.empty()) return;
    NvidiaWatch::Options options;
    options.path = path;
    static NvidiaWatch* watch = std::make_unique<NvidiaWatch>(std::move(options)).release();
    watch->Start();  // never destroyed: the watch lives for the process
  });
}

}  // namespace tarvek::agent::nvidia
