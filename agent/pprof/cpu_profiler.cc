#include "agent/pprof/cpu_profiler.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>

#include <string>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::pprof {
namespace {

// The profiler library, loaded at the first profile rather than with the program: an agent that
// never profiles itself (the default) maps neither it nor the unwinder it brings. It stays
// loaded once loaded.
constexpr char kProfilerLibrary[] = "libprofiler.so.0";

struct ProfilerCalls {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  void (*state)(ProfilerState*) = nullptr;
};

struct ProfilerSlot {
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
  ProfilerCalls calls GUARDED_BY(mu);  // set once the library is loaded
};

// The profiler's calls, loading the library at the first call; the loader's reason when it
// cannot be loaded.
Result<void> LoadProfiler(ProfilerSlot& slot) REQUIRES(slot.mu) {
  if (slot.calls.start != nullptr) return {};
  void* library = ::dlopen(kProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return Result<void>::Failure(why != nullptr ? why
                                                : std::string("cannot load ") + kProfilerLibrary);
  }
  ProfilerCalls calls;
  calls.start = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "ProfilerStart"));
  calls.stop = reinterpret_cast<void (*)()>(::dlsym(library, "ProfilerStop"));
  calls.state =
      reinterpret_cast<void (*)(ProfilerState*)>(::dlsym(library, "ProfilerGetCurrentState"));
  if (calls.start == nullptr || calls.stop == nullptr || calls.state == nullptr) {
    return Result<void>::Failure(std::string(kProfilerLibrary) + " lacks the profiler's calls");
  }
  slot.calls = calls;
  return {};
}

ProfilerSlot& Slot() {
  static NoDestructor<ProfilerSlot> slot;
  return *slot;
}

}  // namespace

Result<void> StartCpuProfile(const std::string& path) {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  if (slot.running) return Result<void>::Failure("cpu profiling already in use");
  if (Result<void> loaded = LoadProfiler(slot); !loaded.ok()) {
    return Result<void>::Failure("cpu profiler unavailable: " + loaded.error());
  }
  ProfilerState state{};
  slot.calls.state(&state);
  if (state.enabled != 0) return Result<void>::Failure("cpu profiling already in use");
  if (slot.calls.start(path.c_str()) == 0) {
    return Result<void>::Failure("cpu profiler could not start writing " + path);
  }
  slot.running = true;
  return {};
}

void StopCpuProfile() {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  if (!slot.running) return;
  slot.calls.stop();
  slot.running = false;
}

bool CpuProfileRunning() {
  ProfilerSlot& slot = Slot();
  MutexLock guard(slot.mu);
  return slot.running;
}

}  // namespace tarvek::agent::pprof
