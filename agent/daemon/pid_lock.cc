/*
 * Resolves a pid file name against the home directory and locks the result, unless the process
 * already has that file open as its own pid file.
 */
#include "agent/daemon/pid_lock.h"

#include <sys/stat.h>

#include "agent/config/home.h"
#include "common/base/fault.h"

namespace tarvek::agent::daemon {

std::string PidLockPath(std::string_view home, std::string_view pid_file_name) {
  if (pid_file_name.starts_with('/')) return config::CleanPath(std::string(pid_file_name));
  std::string joined(home);
  joined += '/';
  joined += pid_file_name;
  return config::CleanPath(joined);
}

std::unique_ptr<FileLock> TakePidLock(const std::string& path, int own_pid_fd) {
  struct stat own {};
  struct stat target {};
  // While own_pid_fd holds the flock, a second opening would be refused even in this process, so
  // null means no further lock is needed.
  if (own_pid_fd >= 0 && ::fstat(own_pid_fd, &own) == 0 && ::lstat(path.c_str(), &target) == 0 &&
      own.st_dev == target.st_dev && own.st_ino == target.st_ino) {
    return nullptr;
  }
  auto lock = std::make_unique<FileLock>(path, 0600);
  if (std::optional<std::string> error = lock->TryLock()) throw Fault(*error);
  return lock;
}

}  // namespace tarvek::agent::daemon
