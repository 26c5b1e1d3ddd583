/*
 * Measures a call by storing begin values in the caller's record and later subtracting them from
 * fresh readings, so the record must keep those values between the two calls.
 */
#include "tarvek_meter.h"

#include <string.h>

#include "php.h"
#include "tarvek_clock.h"

namespace {

int64_t ProcessCpuMs() {
  struct rusage ru = {};
  tarvek_sys_getrusage(RUSAGE_SELF, &ru);
  return tarvek_cpu_ms(ru);
}

}  // namespace

void tarvek_prof_res_start(tarvek_profile_res* res) {
  tarvek_prof_res_start(res, TARVEK_G(tarvek_req));
}

void tarvek_prof_res_start(tarvek_profile_res* res, const tarvek_request& req) {
  memset(res, 0, sizeof(*res));
  res->begin_clock = tarvek_monotonic_ms();
  // For a request begun at wall time 1000200 and clock 4800, a step at clock 5000 gets 5000 +
  // 995400 = 1000400, 200 ms after the request.
  res->begin_time = res->begin_clock + (req.start_time - req.start_clock_time);
}

void tarvek_prof_res_end(tarvek_profile_res* res) {
  res->elapsed_time = static_cast<int32_t>(tarvek_monotonic_ms() - res->begin_clock);
}

void tarvek_prof_res_start_all(tarvek_profile_res* res) {
  // Must run first: it zeroes the record and would wipe the readings taken below.
  tarvek_prof_res_start(res);
  res->begin_mem = static_cast<int64_t>(zend_memory_usage(0));
  res->begin_pmem = static_cast<int64_t>(zend_memory_peak_usage(0));
  res->begin_ru = ProcessCpuMs();
}

void tarvek_prof_res_end_all(tarvek_profile_res* res) {
  tarvek_prof_res_end(res);
  res->elapsed_mem = static_cast<int64_t>(zend_memory_usage(0)) - res->begin_mem;
  res->elapsed_pmem = static_cast<int64_t>(zend_memory_peak_usage(0)) - res->begin_pmem;
  res->elapsed_ru = ProcessCpuMs() - res->begin_ru;
}
