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

#include "common/base/unique_fd.h"

namespace tarvek::fileutil {
namespace {

constexpr int64_t kReadChunk = 4096;
constexpr int kCreateAttempts = 10000;

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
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
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    value = static_cast<uint32_t>(now) ^ (counter.fetch_add(1) * 2654435761u);
  }
  return value;
}

}  // namespace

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
    const auto want =
        static_cast<size_t>(std::min(kReadChunk, maximum - static_cast<int64_t>(have)));
    bytes.resize(have + want);
    const ssize_t n = ::read(fd, bytes.data() + have, want);
    if (n < 0 && errno == EINTR) {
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
    temp = dir + "/temp-" + std::to_string(RandomNumber()) + ".tmp";
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SystemError("Failed to create temporary file: open ", temp, errno);

  // The temporary name is removed on every way out unless it became the file at `path`.
  bool renamed = false;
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
  renamed = true;
  return std::nullopt;
}

}  // namespace tarvek::fileutil
