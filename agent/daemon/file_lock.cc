/*
 * Holds an exclusive flock through a descriptor opened on the first TryLock and kept after a
 * refused lock, so a retry reuses it until Unlock closes it.
 */
#include "agent/daemon/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::daemon {

FileLock::FileLock(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

FileLock::~FileLock() { Unlock(); }

std::optional<std::string> FileLock::TryLock() {
  if (locked_) return std::nullopt;
  if (fd_.get() < 0) {
    fileutil::OpenFileResult opened = fileutil::OpenRegularFile(path_, O_RDWR | O_CREAT, mode_);
    // Tested before the plain error because a refusal's reason is in the message, not in an errno
    // value.
    if (!opened.refused.empty()) return opened.error->message;
    if (opened.error) return "open " + path_ + ": " + std::strerror(opened.error->cause.value());
    fd_ = std::move(opened.fd);
  }
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return "lock " + path_ + ": " + std::strerror(errno);
  locked_ = true;
  return std::nullopt;
}

void FileLock::Unlock() {
  // Keyed on the descriptor, not locked_, so one left open by a refused TryLock is closed too.
  if (fd_.get() < 0) return;
  if (locked_) ::flock(fd_.get(), LOCK_UN);
  fd_.Close();
  locked_ = false;
}

}  // namespace tarvek::agent::daemon
