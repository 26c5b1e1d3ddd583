#include "agent/daemon/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvek::agent::daemon {

FileLock::FileLock(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

FileLock::~FileLock() { Unlock(); }

std::optional<std::string> FileLock::TryLock() {
  if (locked_) return std::nullopt;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode_);
    if (fd_ < 0) return "open " + path_ + ": " + std::strerror(errno);
  }
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return "lock " + path_ + ": " + std::strerror(errno);
  locked_ = true;
  return std::nullopt;
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

}  // namespace tarvek::agent::daemon
