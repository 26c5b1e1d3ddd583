// The process's CPU profiler (gperftools' libprofiler): one profile at a time in the process,
// written into a named file in the profiler's own format, completed when it stops.
//
// Both the self-diagnostics' file profile and the HTTP profile page take the profiler through
// these calls, so that one never stops the other's profile.
#pragma once

#include <string>

#include "common/base/result.h"

namespace tarvek::agent::pprof {

// Starts profiling the whole process into `path` (created or truncated by the profiler). Fails
// with the reason ("cpu profiling already in use" while a profile runs).
Result<void> StartCpuProfile(const std::string& path);
// Stops the profile that StartCpuProfile started and completes its file; nothing when none runs.
void StopCpuProfile();
// Whether a profile runs.
bool CpuProfileRunning();

}  // namespace tarvek::agent::pprof
