// What identifies one version of a file from outside: device, inode, size and modification time.
// A write to the file, or a new file renamed over it, changes the stamp (a write of the same size
// within one tick of the file clock aside).
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tarvek::agent::config {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace tarvek::agent::config
