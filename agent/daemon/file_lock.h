// FileLock: an advisory, exclusive, whole-file lock on one opening of a file.
//
// The lock belongs to this object's own opening (flock), so it is refused while any other
// opening holds such a lock on the same file, in this process or another. The file is created
// with the given mode when missing; only a regular file is opened, never one reached through a
// symbolic link. The destructor unlocks and closes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/base/unique_fd.h"

namespace tarvek::agent::daemon {

class FileLock {
 public:
  explicit FileLock(std::string path, mode_t mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file (once) and takes the lock without waiting. The error text when the file
  // cannot be opened ("open <path>: <reason>"), is not a regular file ("refused <path>: <kind>,
  // not a regular file") or the lock is refused ("lock <path>: <reason>"); nothing on success or
  // when the lock is already held by this object.
  std::optional<std::string> TryLock();
  // Releases the lock and closes the opening; nothing when not locked.
  void Unlock();

  bool locked() const { return locked_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const mode_t mode_;
  UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace tarvek::agent::daemon
