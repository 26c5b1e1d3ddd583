/*
 * Reads the thread count from procfs and the heap figures from glibc, and keeps a running
 * allocation total between heap readings.
 */
#include "agent/pprof/runtime_stats.h"

#include <malloc.h>

#include <fstream>
#include <string>

#include "common/base/strconv.h"

namespace tarvek::agent::pprof {

int64_t NumTask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  constexpr std::string_view kLabel = "Threads:";
  while (std::getline(in, line)) {
    if (!line.starts_with(kLabel)) continue;
    std::string_view rest = std::string_view(line).substr(kLabel.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const Parsed<int64_t> n = ParseInt(rest);
    return n.ok() && n.value > 0 ? n.value : 1;
  }
  return 1;
}

int64_t NumNativeCall() { return 0; }

MemStats MemTracker::Read() {
  const struct mallinfo2 info = ::mallinfo2();
  MemStats stats;
  // Blocks mapped on their own (hblkhd) are in neither uordblks nor arena, so both sums add them.
  stats.Alloc = info.uordblks + info.hblkhd;
  stats.Sys = info.arena + info.hblkhd;
  MutexLock guard(mu_);
  // Readings of 10, 6 and 9 bytes give totals of 10, 10 and 13: a fall adds nothing.
  if (first_) {
    total_ = stats.Alloc;
    first_ = false;
  } else if (stats.Alloc > last_) {
    total_ += stats.Alloc - last_;
  }
  last_ = stats.Alloc;
  stats.TotalAlloc = total_;
  return stats;
}

}  // namespace tarvek::agent::pprof
