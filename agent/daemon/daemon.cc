#include "agent/daemon/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/base/env.h"
#include "common/base/strconv.h"
#include "common/base/unique_fd.h"
#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::daemon {
namespace {

struct ChildState {
  bool is_child = false;
  int fd = -1;
  std::string pid_path;  // where the inherited pid file was at the child's start
  int ready_fd = -1;     // the write end of the readiness pipe; -1 once reported or without one
};

ChildState& Child() {
  static ChildState state;
  return state;
}

std::once_flag& RecognizeOnce() {
  static std::once_flag once;
  return once;
}

std::string Errno(int err) { return std::strerror(err); }

// The readiness report: one byte, and after kFailed the child's error text.
constexpr char kReady = 'R';
constexpr char kFailed = 'F';
constexpr size_t kMaxReport = 4096;

void Report(const std::string& text) {
  int& fd = Child().ready_fd;
  if (!Child().is_child || fd < 0) return;
  WriteAll(fd, text.substr(0, kMaxReport));
  ::close(fd);
  fd = -1;
}

// Removes `path` only while it still names the file open on `fd` (same device and inode, and not
// a symbolic link put in its place).
void RemoveIfStill(const std::string& path, int fd) {
  struct stat held {};
  struct stat named {};
  if (path.empty() || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return;
  if (S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
}

// The path a descriptor's file had when it was opened (as the kernel keeps it), or "".
std::string ProcFdPath(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(link.c_str(), path, sizeof path - 1);
  return len > 0 ? std::string(path, static_cast<size_t>(len)) : std::string();
}

struct Readiness {
  std::string failure;  // empty: the child reported ready
  bool timed_out = false;
};

// Waits up to timeout_ms for the child's readiness report; why the launch failed (the child's own
// error text when it reported one) unless it reported ready.
Readiness AwaitReady(int fd, pid_t pid, int64_t timeout_ms) {
  const std::string child = "daemon child " + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  for (;;) {
    if (!got.empty() && got[0] == kReady) return {};
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    if (left <= 0) {
      return {child + " did not take its locks within " + std::to_string(timeout_ms) + " ms", true};
    }
    pollfd wait{fd, POLLIN, 0};
    const int rc = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (rc < 0 && errno != EINTR) return {child + ": poll: " + Errno(errno), true};
    if (rc <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got.size() > kMaxReport) break;  // the child's end is closed
    got.append(chunk, static_cast<size_t>(n));
  }
  if (!got.empty() && got[0] == kFailed) return {child + " failed: " + got.substr(1, kMaxReport)};
  return {child + " ended before taking its locks"};
}

// What the forked child reports through the pipe when a step before exec fails.
enum Stage : int { kKeepLock = 1, kWorkDir = 2, kExec = 3 };

}  // namespace

void RecognizeChild() {
  std::call_once(RecognizeOnce(), [] {
    const std::optional<std::string> marker = LookupEnv(kChildMarker);
    if (!marker) return;
    UnsetEnv(kChildMarker);
    ChildState& state = Child();
    state.is_child = true;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // Started through /proc/self/exe, the process would be named "exe": take the program's name.
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      const char* slash = std::strrchr(exe, '/');
      ::prctl(PR_SET_NAME, slash ? slash + 1 : exe, 0, 0, 0);
    }
    // "<pid-file descriptor>,<readiness descriptor>", -1 for none.
    const size_t comma = marker->find(',');
    const Parsed<int64_t> fd = ParseInt(marker->substr(0, comma), 10, 32);
    if (comma != std::string::npos) {
      const Parsed<int64_t> ready = ParseInt(marker->substr(comma + 1), 10, 32);
      if (ready.ok() && ready.value >= 0 && ::fcntl(static_cast<int>(ready.value), F_GETFD) >= 0) {
        state.ready_fd = static_cast<int>(ready.value);
        ::fcntl(state.ready_fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (fd.ok() && fd.value >= 0 && ::fcntl(static_cast<int>(fd.value), F_GETFD) >= 0) {
      state.fd = static_cast<int>(fd.value);
      ::fcntl(state.fd, F_SETFD, FD_CLOEXEC);
      // The pid file's path, absolute whatever name the parent opened it by (the child works in
      // another directory): the one Release removes while it is still this file.
      state.pid_path = ProcFdPath(state.fd);
    }
  });
}

bool IsDaemonChild() { return Child().is_child; }

DaemonService::DaemonService(DaemonSettings settings) : settings_(std::move(settings)) {}

DaemonService::~DaemonService() {
  if (!IsDaemonChild() && pid_fd_ >= 0) ::close(pid_fd_);
}

Result<std::optional<pid_t>> DaemonService::StartOrRecognise() {
  RecognizeChild();
  if (IsDaemonChild()) {
    pid_fd_ = Child().fd;
    return {};
  }
  return StartChild();
}

Result<std::optional<pid_t>> DaemonService::StartChild() {
  const auto fail = [&](std::string error) {
    if (pid_fd_ >= 0) ::close(pid_fd_);
    pid_fd_ = -1;
    return Result<std::optional<pid_t>>::Failure(std::move(error));
  };

  const std::string& name = settings_.pid_file_name;
  const mode_t perm = settings_.pid_file_perm & kMaxPidFilePerm;
  if (!name.empty()) {
    // A regular file only, never one reached through a symbolic link: whatever the name leads
    // to is locked, truncated, written and at the end removed.
    const fileutil::OpenFileResult opened = fileutil::OpenRegularFile(name, O_RDWR | O_CREAT, perm);
    if (!opened.refused.empty()) {
      return fail("refused pid file " + name + ": " + opened.refused + ", not a regular file");
    }
    if (opened.error) {
      return fail("open pid file " + name + ": " + Errno(opened.error->cause.value()));
    }
    // Kept clear of the standard descriptors the child replaces.
    const int fd = ::fcntl(opened.fd.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail("open pid file " + name + ": " + Errno(errno));
    pid_fd_ = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      return fail("lock pid file " + name + ": " + Errno(errno));
    }
    // The mode as given, whatever the file-creation mask of this process.
    if (::fchmod(fd, perm) != 0) return fail("chmod pid file " + name + ": " + Errno(errno));
  }

  // Everything the child needs is made before fork: after fork only async-signal-safe calls.
  std::vector<std::string> env;
  for (const auto& [key, value] : settings_.environ) {
    if (key != kChildMarker) env.push_back(key + "=" + value);
  }
  // The readiness pipe: the child writes to it once it holds its locks (ReportReady). Both ends
  // kept clear of the standard descriptors the child replaces.
  UniqueFd ready_read;
  UniqueFd ready_write;
  if (settings_.ready_timeout_ms > 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe: " + Errno(errno));
    UniqueFd low_read(ends[0]);
    UniqueFd low_write(ends[1]);
    ready_read = UniqueFd(::fcntl(low_read.get(), F_DUPFD_CLOEXEC, 3));
    ready_write = UniqueFd(::fcntl(low_write.get(), F_DUPFD_CLOEXEC, 3));
    if (ready_read.get() < 0 || ready_write.get() < 0) return fail("pipe: " + Errno(errno));
  }
  env.push_back(std::string(kChildMarker) + "=" + std::to_string(pid_fd_) + "," +
                std::to_string(ready_write.get()));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = settings_.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* program = settings_.program.c_str();
  const char* work_dir = settings_.work_dir.empty() ? nullptr : settings_.work_dir.c_str();
  const mode_t mask = settings_.umask;
  const int lock_fd = pid_fd_;
  const int ready_fd = ready_write.get();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);

  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail("open /dev/null: " + Errno(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(devnull);
    return fail("pipe: " + Errno(err));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    int stage = 0;
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    ::setsid();
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if ((lock_fd >= 0 && ::fcntl(lock_fd, F_SETFD, 0) != 0) ||
        (ready_fd >= 0 && ::fcntl(ready_fd, F_SETFD, 0) != 0)) {
      stage = kKeepLock;
    } else if (work_dir != nullptr && ::chdir(work_dir) != 0) {
      stage = kWorkDir;
    } else {
      ::umask(mask);
      ::execve(program, argv.data(), envp.data());
      stage = kExec;
    }
    const int message[2] = {stage, errno};
    [[maybe_unused]] const ssize_t n = ::write(report[1], message, sizeof message);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ready_write.Close();  // only the child's copy is left: its end closes the pipe
  ::close(report[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(report[0]);
    return fail("fork: " + Errno(fork_errno));
  }
  int message[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], message, sizeof message);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof message)) {
    ::waitpid(pid, nullptr, 0);
    switch (message[0]) {
      case kKeepLock:
        return fail("keep pid file open: " + Errno(message[1]));
      case kWorkDir:
        return fail("chdir " + settings_.work_dir + ": " + Errno(message[1]));
      default:
        return fail("fork/exec " + settings_.program + ": " + Errno(message[1]));
    }
  }

  if (pid_fd_ >= 0) {
    const std::string text = std::to_string(pid) + "\n";
    if (::ftruncate(pid_fd_, 0) != 0 ||
        ::pwrite(pid_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      const int err = errno;
      ::kill(pid, SIGTERM);  // the child cannot be told apart from a stale one: stop it
      return fail("write pid file " + name + ": " + Errno(err));
    }
  }
  if (ready_read.get() >= 0) {
    const Readiness ready = AwaitReady(ready_read.get(), pid, settings_.ready_timeout_ms);
    if (!ready.failure.empty()) {
      // The launch failed: no daemon stays behind, nor its pid file. A child that reported a
      // failure, or closed its end, is ending by itself.
      if (ready.timed_out) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      if (pid_fd_ >= 0) RemoveIfStill(name, pid_fd_);
      return fail(ready.failure);
    }
  }
  return std::optional<pid_t>(pid);
}

void DaemonService::ReportReady() { Report(std::string(1, kReady)); }

void DaemonService::ReportFailure(std::string_view error) {
  Report(std::string(1, kFailed) + std::string(error));
}

void DaemonService::Release() {
  if (!IsDaemonChild() || pid_fd_ < 0) return;
  RemoveIfStill(Child().pid_path, pid_fd_);
  ::close(pid_fd_);
  pid_fd_ = -1;
}

std::string ServeSignals() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &term, nullptr); rc != 0) return Errno(rc);
  for (;;) {
    int sig = 0;
    const int rc = ::sigwait(&term, &sig);
    if (rc == EINTR) continue;
    if (rc != 0) return Errno(rc);
    if (sig == SIGTERM) return "";
  }
}

}  // namespace tarvek::agent::daemon
