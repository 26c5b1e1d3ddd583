/*
 * Appends bytes to one log file and moves that file aside once the next write would exceed the
 * size limit. Write holds the mutex throughout and drives the private steps: open on first use,
 * rotate when needed, then write until the data is used up. A rotation closes, renames, reopens
 * and finally prunes. Pruning recognises backups by name alone, so the stamp format and the checks
 * on it must change together.
 */
#include "common/util/panicutil/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/base/format.h"

namespace tarvek::panicutil {
namespace {

// Must equal the length of StampOf's text, because pruning uses it to cut the stamp out of a file
// name.
constexpr size_t kStampLength = 23;  // "2006-01-02T15-04-05.000"

// The backup time stamp of epoch milliseconds `ms`, in UTC.
std::string StampOf(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Checks the shape only: a month of 99 passes, a letter among the digits does not.
bool LooksLikeStamp(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = i == 4 || i == 7 || i == 13 || i == 16 ? '-'
                      : i == 10                              ? 'T'
                      : i == 19                              ? '.'
                                                             : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int64_t max_bytes, int max_backups,
                               int max_age_days)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days) {
  const std::filesystem::path p(path_);
  dir_ = p.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return false;
  // An empty file takes a write of any size, so an oversized write never leaves an empty backup.
  // With a limit of 100 and 90 bytes held, 10 more fit and 11 rotate.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_bytes_) {
    RotateLocked();
    if (fd_ < 0) return false;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the rest goes out on the next pass.
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RotatingWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st;
  // An existing file is continued, so its present length counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return true;
}

void RotatingWriter::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // Stamps order the backups, so each one is later than the one before and names a free file,
  // even for rotations within one millisecond.
  std::string backup;
  // The stamp advances even when the clock steps back: a last stamp of 5000 and a clock at 4990
  // give 5001.
  int64_t ms = std::max(NowMillis(), last_backup_ms_ + 1);
  for (;; ++ms) {
    backup = dir_ + "/" + stem_ + "-" + StampOf(ms) + ext_;
    if (::access(backup.c_str(), F_OK) != 0) break;
  }
  last_backup_ms_ = ms;
  ::rename(path_.c_str(), backup.c_str());
  // A failure here leaves fd_ negative, which Write tests after rotating.
  OpenLocked();
  RemoveOldBackupsLocked();
}

void RotatingWriter::RemoveOldBackupsLocked() {
  const std::string prefix = stem_ + "-";
  std::vector<std::string> stamps;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The exact length comes first, so the compares and the substr below stay in range.
    if (name.size() != prefix.size() + kStampLength + ext_.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext_.size(), ext_.size(), ext_) != 0) continue;
    const std::string stamp = name.substr(prefix.size(), kStampLength);
    if (LooksLikeStamp(stamp)) stamps.push_back(stamp);
  }
  // Fixed-width stamps sort by time; newest first.
  std::sort(stamps.begin(), stamps.end(), std::greater<>());
  // The product is widened to 64 bits first: 37 days are 3,196,800,000 ms, too many for a 32-bit
  // int.
  const std::string cutoff = StampOf(NowMillis() - int64_t{max_age_days_} * 24 * 3600 * 1000);
  for (size_t i = 0; i < stamps.size(); ++i) {
    // The index equals the number of newer backups, so a limit of 2 keeps indexes 0 and 1 unless
    // they are too old.
    if (static_cast<int64_t>(i) >= max_backups_ || stamps[i] < cutoff) {
      ::unlink((dir_ + "/" + prefix + stamps[i] + ext_).c_str());
    }
  }
}

}  // namespace tarvek::panicutil
