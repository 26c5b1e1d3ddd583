// The daemon service: turns the program into a background child of itself.
//
// Start-or-recognise, in the parent: takes an exclusive lock on the pid file (when named) without
// waiting, so a second daemon with the same pid file fails, then starts the same program with the
// same arguments as a child in a session of its own (SIGTERM blocked, standard streams on
// /dev/null, the given working directory and creation mask), writes the child's pid into the pid
// file and returns it. The lock passes to the child, which inherits the pid-file descriptor.
//
// Readiness (ready_timeout_ms > 0): the parent then waits, at most that long, until the child
// reports through a pipe that it holds its locks (ReportReady); the start fails with the child's
// error text when it reports a failure (ReportFailure), with "daemon child <pid> ended before
// taking its locks" when its end of the pipe closes without a report, and with "daemon child
// <pid> did not take its locks within <n> ms" (the child is killed) when the time runs out. A
// failed start removes the pid file while it still names the locked file.
//
// The child marker: the variable TARVEK_DAEMON_CHILD holds "<pid-file descriptor>,<readiness
// descriptor>", inherited descriptors (-1 for none). RecognizeChild, called first thing in main,
// removes the variable, keeps SIGTERM blocked for every thread started afterwards, names the
// process after its program file, and keeps the descriptors from programs the agent runs.
// Start-or-recognise then returns no child in the child.
//
// The pid file is opened only as a regular file and never through a symbolic link (anything else
// under the name is refused and the daemon does not start); its mode (at most 0644) and its
// contents are set on the opened descriptor.
//
// Release (child): removes the pid file, if its path (as it was at the child's start) still names
// the locked file (same device and inode), and closes the descriptor, which drops the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"

namespace tarvek::agent::daemon {

inline constexpr char kChildMarker[] = "TARVEK_DAEMON_CHILD";
// The widest mode a pid file gets, whatever DaemonSettings::pid_file_perm asks.
inline constexpr mode_t kMaxPidFilePerm = 0644;

struct DaemonSettings {
  std::string pid_file_name;    // empty: no pid file
  mode_t pid_file_perm = 0644;  // at most kMaxPidFilePerm
  std::string work_dir;         // empty: unchanged
  mode_t umask = 027;
  std::vector<std::string> args;                             // argv, program name included
  std::vector<std::pair<std::string, std::string>> environ;  // the child's environment
  std::string program = "/proc/self/exe";
  int64_t ready_timeout_ms = 0;  // > 0: wait this long for the child's readiness report
};

// Reads and removes the child marker; in a child blocks SIGTERM in the calling thread. Call it
// before any thread starts; later calls do nothing.
void RecognizeChild();
// Whether RecognizeChild found the marker.
bool IsDaemonChild();

class DaemonService {
 public:
  explicit DaemonService(DaemonSettings settings);
  // Closes the parent's pid-file descriptor (the child's copy keeps the lock).
  ~DaemonService();
  DaemonService(const DaemonService&) = delete;
  DaemonService& operator=(const DaemonService&) = delete;

  // In the parent, the started child's pid; in the child, no pid; or the error text of a failed
  // start.
  Result<std::optional<pid_t>> StartOrRecognise();
  // Child: reports to the parent that the child holds its locks, or why it does not. The first
  // report counts; without a readiness pipe nothing happens.
  void ReportReady();
  void ReportFailure(std::string_view error);
  // Child: removes the pid file and drops its lock. Later calls do nothing.
  void Release();
  // The descriptor of the locked pid file in this process; -1 when there is none.
  int PidFileDescriptor() const { return pid_fd_; }

 private:
  Result<std::optional<pid_t>> StartChild();

  const DaemonSettings settings_;
  int pid_fd_ = -1;
};

// Blocks the calling thread until SIGTERM arrives; its handler asks the serving to stop without
// an error. The error text when waiting fails, else empty. SIGTERM must be blocked in every
// thread of the process (RecognizeChild) so that it reaches this wait.
std::string ServeSignals();

}  // namespace tarvek::agent::daemon
