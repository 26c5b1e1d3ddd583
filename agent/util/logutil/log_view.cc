/*
 * Lists the log files a collector may see and cuts chunks out of one of them. Listing walks the
 * sorted directory entries, keeps the names that pass Listed and maps them to their sizes; reading
 * checks the name with Readable, opens the file and computes the chunk from the open descriptor's
 * size. A viewer holds const options and a prefix derived from them. The free functions at the end
 * build a new viewer per call from the process-wide logger.
 */
#include "agent/util/logutil/log_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/util/logutil/logutil.h"
#include "common/base/env.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::logutil {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The directory's entries that are not directories, in name order; none when it cannot be read.
std::vector<std::string> NonDirectoryEntries(const std::string& dir_path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return names;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    // A link to a directory counts as a non-directory here, and an entry whose stat fails is kept,
    // so GetLogFiles meets the failure and reports it.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir promises no order, and the cap in GetLogFiles needs a stable one.
  std::sort(names.begin(), names.end());
  return names;
}

// "yyyy/mm/dd hh:mm:ss " of the local time now.
std::string LocalNowPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void WriteStderr(std::string_view text) {
  std::string line = LocalNowPrefix();
  line += text;
  line += '\n';
  // One write for the whole line, so that its parts are not issued separately; a failure has
  // nowhere left to be reported.
  const ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// Reads exactly `count` bytes at `start`; the error text ("EOF" when the file ends first) or "".
std::string ReadAt(int fd, int64_t start, std::string& out, int64_t count) {
  out.resize(static_cast<size_t>(count));
  size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so each round continues at start + done.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(start + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoText(errno);
    }
    // The file can shrink between the fstat in Read and this call.
    if (n == 0) return "EOF";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

LogViewer::LogViewer(Options options)
    : options_(std::move(options)), prefix_(options_.log_id + "-" + options_.oname) {}

// Tests the position of the first dot, not the eight characters before it. With prefix_
// "tarvek-boot" (11 characters), "tarvek-boot-20240102.log" has its dot at 20 = 11 + 9.
bool LogViewer::Listed(std::string_view name) const {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  if (name.starts_with(kHookPrefix)) return dot == kHookPrefix.size() + 8;
  if (name == kHookLog) return true;
  return name.starts_with(prefix_ + "-") && dot == prefix_.size() + 9;
}

bool LogViewer::Readable(std::string_view name) const {
  // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
  // before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Wider than Listed: the undated "tarvek-boot.log" can be read though it is not listed.
  return name == kDotnetProfilerLog || name == kHookLog || name.starts_with(kHookPrefix) ||
         name.starts_with(prefix_);
}

std::shared_ptr<value::MapValue> LogViewer::GetLogFiles() const {
  auto files = value::NewMapValue();
  int listed = 0;
  for (const std::string& name : NonDirectoryEntries(options_.log_dir)) {
    if (listed >= kMaxListed) break;
    if (!Listed(name)) continue;
    try {
      const std::string path = options_.log_dir + "/" + name;
      struct stat st {};
      // A file removed since the directory was read ends up here; it is reported and skipped
      // without counting towards the cap.
      if (::lstat(path.c_str(), &st) != 0) {
        throw Fault("lstat " + path + ": " + ErrnoText(errno));
      }
      files->PutLong(name, static_cast<int64_t>(st.st_size));
      ++listed;
    } catch (const std::exception& fault) {
      if (options_.stderr_writer) {
        options_.stderr_writer(std::string("KX10008  File Delete Error ") + fault.what());
      }
    }
  }
  struct stat st {};
  // Added after the loop, so the cap does not apply to it.
  if (!options_.dotnet_profiler_log.empty() &&
      ::stat(options_.dotnet_profiler_log.c_str(), &st) == 0) {
    files->PutLong(kDotnetProfilerLog, static_cast<int64_t>(st.st_size));
  }
  return files;
}

std::optional<LogData> LogViewer::Read(std::string_view name, int64_t position,
                                       int64_t length) const {
  if (name.empty() || length == 0 || !Readable(name)) return std::nullopt;
  // The directory as the log makes it (0750 whatever the creation mask); a failure shows below.
  fileutil::MakeDirectories(options_.log_dir, 0750);
  const std::string path = name == kDotnetProfilerLog ? options_.dotnet_profiler_log
                                                      : options_.log_dir + "/" + std::string(name);
  // A regular file only, never one reached through a symbolic link: a link planted under an
  // allowed name would hand the collector any file the agent can read. A FIFO never waits.
  const fileutil::OpenFileResult opened = fileutil::OpenRegularFile(path, O_RDONLY);
  if (!opened.refused.empty() && options_.line_writer) {
    options_.line_writer("KX1000901  Read Error  " + opened.error->message);
  }
  if (opened.fd.get() < 0) return std::nullopt;
  // Borrowed: `opened` keeps the descriptor and must outlive its use here.
  const int fd = opened.fd.get();
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const int64_t size = st.st_size;
    // Must precede the next line: a negative position passes this test and then becomes the size.
    if (size < position) return std::nullopt;
    if (position < 0) position = size;
    // A negative count would become a huge size in ReadAt's resize; the catch below logs this and
    // returns nothing.
    if (length < 0) throw Fault(Sprintf("length out of range: %d", length));
    const int64_t start = position > length ? position - length : 0;
    // Capped by the file, so a huge length allocates no more than the file holds.
    const int64_t count = std::min(size - start, length);
    LogData data;
    data.Before = start;
    if (const std::string err = ReadAt(fd, start, data.Text, count); !err.empty()) {
      if (options_.line_writer) options_.line_writer("KX1000901  Read Error  " + err);
      return std::nullopt;
    }
    // With size 250 and length 100, position 100 gives bytes 0 to 100 and Next 200; position -1
    // gives bytes 150 to 250 and Next -1.
    const int64_t end = start + count;
    // end + length > size, without overflowing for a huge length.
    data.Next = length > size - end ? -1 : end + length;
    return data;
  } catch (const std::exception& fault) {
    if (options_.line_writer)
      options_.line_writer(std::string("KX10009  Read Recover ") + fault.what());
    return std::nullopt;
  }
}

std::string DotnetProfilerLogPath() {
  const std::filesystem::path base = LookupEnv("ProgramData").value_or("");
  return (base / "Tarvek" / LogViewer::kDotnetProfilerLog).string();
}

// Leaves oname at its default "boot", which has to match the kOname that Logger::OpenFile puts in
// file names.
LogViewer AgentLogViewer() {
  LogViewer::Options options;
  options.log_dir = GetLogger().LogDir();
  options.log_id = LogId(GetLogger().Settings().app_type);
  options.dotnet_profiler_log = DotnetProfilerLogPath();
  options.line_writer = [](std::string_view text) { GetLogger().Print(text); };
  options.stderr_writer = WriteStderr;
  return LogViewer(std::move(options));
}

std::shared_ptr<value::MapValue> GetLogFiles() { return AgentLogViewer().GetLogFiles(); }

// A fresh viewer per call picks up a changed log home or app type.
std::optional<LogData> Read(std::string_view name, int64_t position, int64_t length) {
  return AgentLogViewer().Read(name, position, length);
}

}  // namespace tarvek::agent::logutil
