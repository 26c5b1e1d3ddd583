// Readings of the three clocks the extension uses, all through the time seam of php_tarvek.h:
//   tarvek_time_of_day_ms   time of day as seconds × 1000 + microseconds / 1000
//   tarvek_monotonic_ms     monotonic clock as seconds × 1000 + nanoseconds / 10^6, rounded to
//                           the nearest millisecond
//   tarvek_cpu_ms           CPU of a resource usage: (user + system seconds) × 1000 + user
//                           microseconds / 1000 + system microseconds / 1000 (each truncating)
#ifndef TARVEK_EXTENSION_TARVEK_CLOCK_H_
#define TARVEK_EXTENSION_TARVEK_CLOCK_H_

#include "php_tarvek.h"

int64_t tarvek_timeval_ms(const struct timeval& tv);
int64_t tarvek_time_of_day_ms();
int64_t tarvek_monotonic_ms();
int64_t tarvek_cpu_ms(const struct rusage& ru);
// User and system CPU of a resource usage, each as seconds × 1000 + microseconds / 1000.
int64_t tarvek_user_cpu_ms(const struct rusage& ru);
int64_t tarvek_system_cpu_ms(const struct rusage& ru);

#endif  // TARVEK_EXTENSION_TARVEK_CLOCK_H_
