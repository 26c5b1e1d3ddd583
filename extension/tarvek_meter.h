// Step meters: fill one tarvek_profile_res around a profiled call.
//
// Times are milliseconds on the monotonic clock (seconds x 1000 plus the nanoseconds rounded to
// the nearest millisecond), read through the extension's clock seam. `begin_time` is the start on
// the wall clock: `begin_clock` moved by the offset between the request's wall-clock and
// monotonic start times. The full pair also reads the engine's memory in use and its peak (real
// size off) and the process's CPU time (user plus system, milliseconds) from getrusage.
//
// A start resets the whole meter; an end fills only the elapsed values (an end without a start
// measures from the reset begin values). Both run on the request's thread.
#pragma once

#include "php_tarvek.h"

// Time only. The second form takes the request's start times from `req` (the calling thread's
// request), for callers that hold it already.
void tarvek_prof_res_start(tarvek_profile_res* res);
void tarvek_prof_res_start(tarvek_profile_res* res, const tarvek_request& req);
void tarvek_prof_res_end(tarvek_profile_res* res);
// Time, memory, peak memory and CPU.
void tarvek_prof_res_start_all(tarvek_profile_res* res);
void tarvek_prof_res_end_all(tarvek_profile_res* res);
