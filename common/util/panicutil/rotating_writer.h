// RotatingWriter: an append-only log file that starts a new file when it grows too large.
//
// When a write would take a non-empty file past `max_bytes`, the file is renamed to
// "<stem>-<UTC time yyyy-mm-ddThh-mm-ss.mmm><ext>" in the same directory (stem and ext taken
// from the file name, e.g. "app" and ".log") and a new file is started. After each rotation only
// the `max_backups` newest backups are kept, and backups older than `max_age_days` are removed.
// Files are created readable and writable by the owner only. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::panicutil {

class RotatingWriter {
 public:
  RotatingWriter(std::string path, int64_t max_bytes, int max_backups, int max_age_days);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` (rotating first when needed); false when the file cannot be opened or written.
  bool Write(std::string_view data) EXCLUDES(mu_);

 private:
  bool OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void RemoveOldBackupsLocked() REQUIRES(mu_);

  Mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int max_backups_;
  const int max_age_days_;
  std::string dir_;
  std::string stem_;
  std::string ext_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  int64_t last_backup_ms_ GUARDED_BY(mu_) = 0;  // time stamp of the last backup made
};

}  // namespace tarvek::panicutil
