/*
 * Provides replacements for the system time calls that compute their results from per-thread
 * counters rather than real time. Advancing or stepping adds to the counters, and the three Fake
 * functions turn them into the structures the callers expect. FakeClockInstall redirects a
 * module's function pointers to these functions for as long as it lives.
 */
#include "fake_clock.h"

#include <atomic>
#include <cstring>

namespace tarvek::host {
namespace {

// Each thread's advances, microseconds; they start at 0 on every new thread.
thread_local int64_t tl_elapsed_us = 0;
thread_local int64_t tl_cpu_us = 0;
thread_local int64_t tl_wall_step_us = 0;  // wall clock only
// Shared by all threads, hence atomic; a change shows at once in the wall time of threads already
// running.
std::atomic<int64_t> g_wall_start_seconds{kFakeWallStartSeconds};

// Whole seconds and the microseconds within them (0 to 999999, also before the start).
void SplitMicros(int64_t total_us, int64_t* seconds, int64_t* micros) {
  *seconds = total_us / 1000000;
  *micros = total_us % 1000000;
  // Division truncates toward zero, so negative totals need a borrow: -1500000 gives -1 and
  // -500000, corrected to -2 and 500000.
  if (*micros < 0) {
    *seconds -= 1;
    *micros += 1000000;
  }
}

}  // namespace

void SetFakeWallStart(int64_t seconds) { g_wall_start_seconds.store(seconds); }

void AdvanceFakeClock(int64_t ms, int64_t cpu_ms) {
  tl_elapsed_us += ms * 1000;
  tl_cpu_us += cpu_ms * 1000;
}

void StepFakeWallClock(int64_t ms) { tl_wall_step_us += ms * 1000; }

// Affects only the calling thread and leaves a start given by SetFakeWallStart in place.
void ResetFakeClock() {
  tl_elapsed_us = 0;
  tl_cpu_us = 0;
  tl_wall_step_us = 0;
}

int64_t FakeClockElapsedMs() { return tl_elapsed_us / 1000; }
int64_t FakeClockCpuMs() { return tl_cpu_us / 1000; }

int FakeGetTimeOfDay(struct timeval* tv, void* /*tz*/) {
  if (tv != nullptr) {
    int64_t seconds = 0;
    int64_t micros = 0;
    SplitMicros(tl_elapsed_us + tl_wall_step_us, &seconds, &micros);
    tv->tv_sec = static_cast<time_t>(g_wall_start_seconds.load() + seconds);
    tv->tv_usec = static_cast<suseconds_t>(micros);
  }
  return 0;
}

// Unlisted clock ids fall through to the monotonic values, which ignore wall steps. Both CPU clock
// ids report the calling thread's CPU advances.
int FakeClockGetTime(clockid_t clock, struct timespec* ts) {
  if (ts == nullptr) return 0;
  int64_t start = kFakeMonotonicStartSeconds;
  int64_t us = tl_elapsed_us;
  if (clock == CLOCK_REALTIME) {
    start = g_wall_start_seconds.load();
    us += tl_wall_step_us;
  } else if (clock == CLOCK_PROCESS_CPUTIME_ID || clock == CLOCK_THREAD_CPUTIME_ID) {
    start = 0;
    us = tl_cpu_us;
  }
  int64_t seconds = 0;
  int64_t micros = 0;
  SplitMicros(us, &seconds, &micros);
  ts->tv_sec = static_cast<time_t>(start + seconds);
  ts->tv_nsec = static_cast<long>(micros * 1000);
  return 0;
}

int FakeGetRusage(int /*who*/, struct rusage* usage) {
  if (usage == nullptr) return 0;
  std::memset(usage, 0, sizeof(*usage));
  int64_t seconds = 0;
  int64_t micros = 0;
  SplitMicros(tl_cpu_us, &seconds, &micros);
  usage->ru_utime.tv_sec = static_cast<time_t>(seconds);
  usage->ru_utime.tv_usec = static_cast<suseconds_t>(micros);
  return 0;
}

// Saves each pointer before replacing it. The seam is copied, but the pointers it refers to must
// outlive this object, as the destructor writes to them.
FakeClockInstall::FakeClockInstall(const TimeSeam& seam) : seam_(seam) {
  if (seam_.gettimeofday != nullptr) {
    saved_gettimeofday_ = *seam_.gettimeofday;
    *seam_.gettimeofday = &FakeGetTimeOfDay;
  }
  if (seam_.clock_gettime != nullptr) {
    saved_clock_gettime_ = *seam_.clock_gettime;
    *seam_.clock_gettime = &FakeClockGetTime;
  }
  if (seam_.getrusage != nullptr) {
    saved_getrusage_ = *seam_.getrusage;
    *seam_.getrusage = &FakeGetRusage;
  }
}

// Nested installs on the same seam must end in reverse order, or a saved fake pointer would be put
// back last.
FakeClockInstall::~FakeClockInstall() {
  if (seam_.gettimeofday != nullptr) *seam_.gettimeofday = saved_gettimeofday_;
  if (seam_.clock_gettime != nullptr) *seam_.clock_gettime = saved_clock_gettime_;
  if (seam_.getrusage != nullptr) *seam_.getrusage = saved_getrusage_;
}

}  // namespace tarvek::host
