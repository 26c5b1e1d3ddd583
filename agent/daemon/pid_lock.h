// The pid lock of the daemon child (pidlock_enabled): a FileLock on the pid file name, an
// absolute name as it is and a relative one joined to the agent home.
//
// When that path names the very file the daemon service keeps locked (same device and inode as
// its descriptor), the service's own lock already guards the child and nothing more is locked:
// a second lock on that file would always be refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/daemon/file_lock.h"

namespace tarvek::agent::daemon {

// CleanPath(pid_file_name) for an absolute name, else CleanPath(home + "/" + pid_file_name).
std::string PidLockPath(std::string_view home, std::string_view pid_file_name);

// Takes the pid lock on `path` (created 0600 when missing, no waiting). `own_pid_fd` is the
// daemon service's pid-file descriptor (-1: none). Returns the held lock, or null when the
// service's own lock is the guard. Throws tarvek::Fault with the error text when the file cannot
// be opened or the lock is refused.
std::unique_ptr<FileLock> TakePidLock(const std::string& path, int own_pid_fd);

}  // namespace tarvek::agent::daemon
