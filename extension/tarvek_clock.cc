/*
 * Turns time-of-day, monotonic and CPU readings into whole milliseconds, taking the clock readings
 * through replaceable function pointers and the CPU figures from a struct the caller has filled.
 */
#include "tarvek_clock.h"

#include <time.h>

extern "C" {
int (*tarvek_sys_gettimeofday)(struct timeval* tv, void* tz) = &gettimeofday;
int (*tarvek_sys_clock_gettime)(clockid_t clock, struct timespec* ts) = &clock_gettime;
int (*tarvek_sys_getrusage)(int who, struct rusage* usage) = &getrusage;
}

int64_t tarvek_timeval_ms(const struct timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t tarvek_time_of_day_ms() {
  struct timeval tv = {};
  // The result is not checked; a failed call that writes nothing leaves the zeroed struct, giving
  // 0.
  tarvek_sys_gettimeofday(&tv, nullptr);
  return tarvek_timeval_ms(tv);
}

int64_t tarvek_monotonic_ms() {
  struct timespec ts = {};
  tarvek_sys_clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounding may carry into the next second: 1 s and 999600000 ns give 1000 + 1000 = 2000.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + (ts.tv_nsec + 500000) / 1000000;
}

int64_t tarvek_user_cpu_ms(const struct rusage& ru) {
  return static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000 + ru.ru_utime.tv_usec / 1000;
}

int64_t tarvek_system_cpu_ms(const struct rusage& ru) {
  return static_cast<int64_t>(ru.ru_stime.tv_sec) * 1000 + ru.ru_stime.tv_usec / 1000;
}

int64_t tarvek_cpu_ms(const struct rusage& ru) {
  // Each part is cut before adding: 1900 µs user and 1900 µs system give 2, not 3.
  return tarvek_user_cpu_ms(ru) + tarvek_system_cpu_ms(ru);
}
