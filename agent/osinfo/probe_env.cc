/*
 * Gives the host probes their paths, clock, processor count and C library figures, plus the
 * helpers that read a file and cut up its text. Load averages, statfs and sysconf figures come
 * from the replacement in the ProbeEnv when one is set, otherwise from the operating system.
 * ReadProbeFile opens the path exactly as given, so a caller passes it through Path first to stay
 * below the root.
 */
#include "agent/osinfo/probe_env.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/base/check.h"
#include "common/util/fileutil/fileutil.h"

namespace tarvek::agent::osinfo {
namespace {

constexpr int64_t kMaxProbeFile = int64_t{64} << 20;

// Counts the affinity mask first, so a process pinned to 2 of 8 processors gets 2. If that call
// fails, the online count stands in, and 1 when that is unknown too.
int AllowedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Taken while the program loads, before any task can change the affinity.
const int kStartCpuCount = AllowedCpuCount();

}  // namespace

// A static initializer in another source file may call this before kStartCpuCount is set; it then
// still reads as 0, and the count is taken on the spot.
int StartCpuCount() { return kStartCpuCount > 0 ? kStartCpuCount : AllowedCpuCount(); }

std::string ProbeEnv::Path(std::string_view path) const {
  if (root.empty() || root == "/") return std::string(path);
  // Exactly one slash joins the two parts: root "/fix/" with "/proc/stat" gives "/fix/proc/stat".
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

dateutil::Clock& ProbeEnv::Clock() const {
  CHECK(clock != nullptr) << "probe without a clock";
  return *clock;
}

RateCounterCache& ProbeEnv::Cache() const {
  CHECK(cache != nullptr) << "probe without a rate cache";
  return *cache;
}

int ProbeEnv::CpuCount() const { return cpu_count > 0 ? cpu_count : StartCpuCount(); }

void ProbeEnv::Sleep(int64_t ms) const { Clock().Sleep(ms); }

int64_t ProbeEnv::NowNanos() const {
  // Clock() has checked the pointer by the time `clock` is used directly. Another clock counts in
  // milliseconds, so 5 becomes 5000000.
  if (&Clock() != &dateutil::SystemClock()) return clock->SystemNow() * 1000000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t ProbeEnv::NowSeconds() const { return Clock().SystemNow() / 1000; }

int ProbeEnv::LoadAvg(double* loads, int count) const {
  if (loadavg) return loadavg(loads, count);
  return ::getloadavg(loads, count);
}

bool ProbeEnv::StatFs(const std::string& path, FsStat& out) const {
  // The replacement receives the path without the root; only the real call below adds it.
  if (statfs) return statfs(path, out);
  // The member named statfs hides the system's type and function here, hence `struct` and the
  // leading `::`.
  struct statfs fs {};
  if (::statfs(Path(path).c_str(), &fs) != 0) return false;
  out.bsize = static_cast<uint64_t>(fs.f_bsize);
  out.blocks = fs.f_blocks;
  out.bfree = fs.f_bfree;
  out.bavail = fs.f_bavail;
  out.files = fs.f_files;
  out.ffree = fs.f_ffree;
  return true;
}

SysConf ProbeEnv::SysConfValues() const {
  if (sysconf) return *sysconf;
  SysConf values;
  values.clock_ticks = ::sysconf(_SC_CLK_TCK);
  values.page_size = ::sysconf(_SC_PAGESIZE);
  values.phys_pages = ::sysconf(_SC_PHYS_PAGES);
  return values;
}

ProbeEnv ProcessProbeEnv(RateCounterCache& cache) {
  ProbeEnv env;
  env.clock = &dateutil::SystemClock();
  env.cache = &cache;
  return env;
}

Result<std::string> ReadProbeFile(const std::string& path) {
  fileutil::ReadFileResult read = fileutil::ReadFile(path, kMaxProbeFile);
  if (read.error) return Result<std::string>::Failure(read.error->message);
  return std::string(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Yields one piece more than there are separators: "a::b" at ':' gives "a", "" and "b". Empty
  // text gives one empty piece, so front() of the result is valid. The pieces are views into
  // `text`, which must outlive them.
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tarvek::agent::osinfo
