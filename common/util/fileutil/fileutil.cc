/*
 * Opens, creates, reads and replaces files with direct system calls, reporting failures as a text
 * plus the errno value behind it. OpenRegularFile checks a name before and after opening it,
 * MakeDirectories builds a path one component at a time, and ReplaceFileWithOldBackup writes a
 * temporary file next to the target and swaps it in by renames. Because later calls can overwrite
 * errno, it is copied before any clean-up or second look at the file.
 */
#include "common/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/base/check.h"
#include "common/base/unique_fd.h"

namespace tarvek::fileutil {
namespace {

constexpr int64_t kReadChunk = 4096;
constexpr int kCreateAttempts = 10000;

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Lowers the first letter so the reason reads on after the colon: "No such file" becomes "no
  // such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// "<op> <path>: <reason>" with the errno value as the cause.
Error SystemError(std::string_view prefix, std::string_view what, int err) {
  return Error{std::string(prefix) + std::string(what) + ": " + ErrnoText(err),
               std::error_code(err, std::generic_category())};
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The random part of a temporary name; uniqueness comes from O_EXCL and retrying.
uint32_t RandomNumber() {
  static std::atomic<uint32_t> counter{0};
  uint32_t value = 0;
  // GRND_NONBLOCK fails rather than waits while the kernel's random pool is not ready; then the
  // clock stands in, and the counter sets apart calls that read the same clock value.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    value = static_cast<uint32_t>(now) ^ (counter.fetch_add(1) * 2654435761u);
  }
  return value;
}

// The words of a refusal for a file type other than a regular file.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an unknown kind of file";
}

OpenFileResult Refused(const std::string& path, mode_t mode) {
  OpenFileResult result;
  result.refused = KindOf(mode);
  result.error = Error{"refused " + path + ": " + result.refused + ", not a regular file",
                       std::make_error_code(std::errc::operation_not_permitted)};
  return result;
}

}  // namespace

OpenFileResult OpenRegularFile(const std::string& path, int flags, mode_t create_mode) {
  // Truncation would happen inside open, before fstat can tell what was opened.
  CHECK((flags & O_TRUNC) == 0) << "OpenRegularFile takes no O_TRUNC: " << path;
  OpenFileResult result;
  struct stat named {};
  // A failed lstat is not an error here: with O_CREAT the name may not exist yet.
  if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    return Refused(path, named.st_mode);
  }
  // O_NONBLOCK: should a FIFO take the name after the check, the opening does not wait for a
  // peer; it is refused below.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, create_mode);
  if (fd < 0) {
    // The name may have changed since the first lstat, for example to a link that O_NOFOLLOW
    // rejects. The second look turns that into a refusal; otherwise the errno of open is reported.
    const int err = errno;
    if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      return Refused(path, named.st_mode);
    }
    result.error = SystemError("open ", path, err);
    return result;
  }
  UniqueFd owned(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    result.error = SystemError("fstat ", path, errno);
    return result;
  }
  if (!S_ISREG(opened.st_mode)) return Refused(path, opened.st_mode);
  const int status = ::fcntl(fd, F_GETFL);
  // The flag was needed only for opening; it is cleared even if the caller's flags held it.
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  result.fd = std::move(owned);
  return result;
}

std::optional<Error> MakeDirectories(const std::string& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(path)) {
    partial /= part;
    // These name nothing to create, and a trailing slash gives an empty part; they still go into
    // partial, so the next mkdir sees the full path.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The mode on the new directory itself: a name swapped for a link meanwhile is not
      // followed.
      const int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return SystemError("mkdir ", partial.string(), errno);
      UniqueFd closer(fd);
      if (::fchmod(fd, mode) != 0) return SystemError("mkdir ", partial.string(), errno);
      continue;
    }
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory counts as one. A dangling link makes stat fail
    // and is reported with EEXIST.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return SystemError("mkdir ", partial.string(), ENOTDIR);
    }
    return SystemError("mkdir ", partial.string(), err);
  }
  return std::nullopt;
}

ReadFileResult ReadFile(const std::string& path, int64_t maximum) {
  ReadFileResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = SystemError("open ", path, errno);
    return result;
  }
  UniqueFd closer(fd);
  Bytes& bytes = result.bytes;
  while (static_cast<int64_t>(bytes.size()) < maximum) {
    const size_t have = bytes.size();
    // Grows by what is needed next, not by maximum up front: a maximum of 5000 asks for 4096
    // bytes, then 904.
    const auto want =
        static_cast<size_t>(std::min(kReadChunk, maximum - static_cast<int64_t>(have)));
    bytes.resize(have + want);
    const ssize_t n = ::read(fd, bytes.data() + have, want);
    if (n < 0 && errno == EINTR) {
      // Drops the unfilled bytes before retrying, or they would count as data.
      bytes.resize(have);
      continue;
    }
    bytes.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  bytes.shrink_to_fit();
  result.count = static_cast<int64_t>(bytes.size());
  return result;
}

std::optional<Error> ReplaceFileWithOldBackup(const std::string& path, std::string_view contents,
                                              RenameFunction rename_function) {
  const std::string dir = DirOf(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    // In the target's own directory, because rename cannot cross file systems.
    temp = dir + "/temp-" + std::to_string(RandomNumber()) + ".tmp";
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name is worth another try with a new number.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SystemError("Failed to create temporary file: open ", temp, errno);

  // The temporary name is removed on every way out unless it became the file at `path`.
  bool renamed = false;
  // Holds references, so it sees the value renamed has when the function returns.
  struct TempRemover {
    const std::string& name;
    const bool& renamed;
    ~TempRemover() {
      if (!renamed) ::unlink(name.c_str());
    }
  } remover{temp, renamed};

  const bool written = WriteAll(fd, contents);
  const int write_errno = errno;
  ::close(fd);
  if (!written) return SystemError("Failed to write temporary file: write ", temp, write_errno);

  const std::string backup = path + ".old";
  struct stat st;
  // Any stat failure counts as no existing file, so the backup step is skipped and an older backup
  // stays.
  const bool had_file = ::stat(path.c_str(), &st) == 0;
  if (had_file && rename_function(path.c_str(), backup.c_str()) != 0) {
    return SystemError("Failed to back up existing files: rename ", path + " " + backup, errno);
  }
  if (rename_function(temp.c_str(), path.c_str()) != 0) {
    const int rename_errno = errno;
    // Put the previous file back, so that a failed replacement never leaves `path` missing.
    if (had_file) rename_function(backup.c_str(), path.c_str());
    return SystemError("Failed to rename temporary file: rename ", temp + " " + path, rename_errno);
  }
  // From here temp no longer names a file of this call, so the remover must leave the name alone.
  renamed = true;
  return std::nullopt;
}

}  // namespace tarvek::fileutil
