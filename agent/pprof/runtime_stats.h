// Figures of the agent process for the self-diagnostics report.
//
// - NumTask: live threads of the process (the Threads line of /proc/self/status), at least 1.
// - NumNativeCall: calls into native C-library code through a foreign-call bridge. The agent is
//   native code throughout and has no such bridge, so the count is 0.
// - MemStats: the allocator's figures (glibc mallinfo2): bytes in use, bytes obtained from the
//   system, and TotalAlloc, which glibc does not keep: a MemTracker adds up the rises of the
//   bytes in use between two readings, a lower bound of the bytes allocated since it began.
//   There are no collection cycles: NumGC is 0.
#pragma once

#include <cstdint>

#include "common/base/mutex.h"

namespace tarvek::agent::pprof {

int64_t NumTask();
int64_t NumNativeCall();

struct MemStats {
  uint64_t Alloc = 0;       // bytes in use
  uint64_t TotalAlloc = 0;  // bytes allocated since tracking began (lower bound)
  uint64_t Sys = 0;         // bytes obtained from the system
  uint64_t NumGC = 0;       // collection cycles: none
};

class MemTracker {
 public:
  // Reads the allocator's figures now.
  MemStats Read() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool first_ GUARDED_BY(mu_) = true;
  uint64_t last_ GUARDED_BY(mu_) = 0;
  uint64_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvek::agent::pprof
