#include "agent/pprof/cpu_profiler.h"

#include <gperftools/profiler.h>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::pprof {
namespace {

struct ProfilerSlot {
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
};

ProfilerSlot& Slot() {
  static NoDestructor<ProfilerSlot> slot;
  return *slot;
}

}  // namespace

Result<void> StartCpuProfile(const std::string& path) {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (slot.running || state.enabled != 0) {
    return Result<void>::Failure("cpu profiling already in use");
  }
  if (ProfilerStart(path.c_str()) == 0) {
    return Result<void>::Failure("cpu profiler could not start writing " + path);
  }
  slot.running = true;
  return {};
}

void StopCpuProfile() {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  if (!slot.running) return;
  ProfilerStop();
  slot.running = false;
}

bool CpuProfileRunning() {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  return slot.running;
}

}  // namespace tarvek::agent::pprof
