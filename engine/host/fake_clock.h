// The host's fake clock: what the extension's time seam reads while a host runs it.
//
// Time is frozen at a fixed instant and moves only when a script (or a test) advances it. Each
// thread has its own advances on top of one shared start, so threads that run requests side by
// side never see each other's steps:
//   wall clock (gettimeofday, CLOCK_REALTIME)  2026-01-01T00:00:00Z (epoch second 1767225600), or
//                                              the second SetFakeWallStart gave,
//                                              + the thread's advances and wall steps
//   monotonic clock (every other clock id)     1000 s + the thread's advances
//   CPU time (getrusage ru_utime)              0 + the thread's CPU advances; ru_stime stays 0
// Every other getrusage field is 0. The functions never fail.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace tarvek::host {

inline constexpr int64_t kFakeWallStartSeconds = 1767225600;
inline constexpr int64_t kFakeMonotonicStartSeconds = 1000;

// Moves the wall clock's shared start to epoch second `seconds` (before any request runs): a
// host that sends to a real agent starts at the real time, so that the agent, which judges how
// long a transaction has been open by its own clock, sees requests of today.
void SetFakeWallStart(int64_t seconds);

// Moves the calling thread's clocks: wall and monotonic by `ms`, CPU time by `cpu_ms`.
void AdvanceFakeClock(int64_t ms, int64_t cpu_ms = 0);
// Steps the calling thread's wall clock alone by `ms` (either way), as a clock set by hand or by
// time synchronisation does; the monotonic and CPU clocks do not move.
void StepFakeWallClock(int64_t ms);
// Puts the calling thread's clocks back to the shared start.
void ResetFakeClock();
// The calling thread's advances so far, milliseconds.
int64_t FakeClockElapsedMs();
int64_t FakeClockCpuMs();

// The seam functions (signatures of the extension's seam pointers).
int FakeGetTimeOfDay(struct timeval* tv, void* tz);
int FakeClockGetTime(clockid_t clock, struct timespec* ts);
int FakeGetRusage(int who, struct rusage* usage);

// The three seam pointers of one module. Install points them at the fake functions and keeps
// what they held; Restore puts that back. Null members are skipped.
struct TimeSeam {
  int (**gettimeofday)(struct timeval*, void*) = nullptr;
  int (**clock_gettime)(clockid_t, struct timespec*) = nullptr;
  int (**getrusage)(int, struct rusage*) = nullptr;
};

class FakeClockInstall {
 public:
  explicit FakeClockInstall(const TimeSeam& seam);
  ~FakeClockInstall();
  FakeClockInstall(const FakeClockInstall&) = delete;
  FakeClockInstall& operator=(const FakeClockInstall&) = delete;

 private:
  TimeSeam seam_;
  int (*saved_gettimeofday_)(struct timeval*, void*) = nullptr;
  int (*saved_clock_gettime_)(clockid_t, struct timespec*) = nullptr;
  int (*saved_getrusage_)(int, struct rusage*) = nullptr;
};

}  // namespace tarvek::host
