// Step meters on a fake monotonic clock and a fake resource usage: rounding of each reading, the
// wall-clock offset of the request, and the memory and CPU differences of the full meter.
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

#include "engine/runtime.h"
#include "gtest/gtest.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_meter.h"
#include "tests/extension/writer_engine.h"

namespace {

int64_t now_ns = 0;
struct rusage usage = {};

int FakeClock(clockid_t clock, struct timespec* ts) {
  if (clock != CLOCK_MONOTONIC) return -1;
  ts->tv_sec = now_ns / 1000000000;
  ts->tv_nsec = now_ns % 1000000000;
  return 0;
}

int FakeUsage(int who, struct rusage* out) {
  if (who != RUSAGE_SELF) return -1;
  *out = usage;
  return 0;
}

void SetUsage(time_t user_s, suseconds_t user_us, time_t sys_s, suseconds_t sys_us) {
  usage.ru_utime = {user_s, user_us};
  usage.ru_stime = {sys_s, sys_us};
}

// An engine thread inside a request, with a zeroed globals record of its own (the module is not
// started) and the time seam on the fake readings above.
class Meter : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_globals_ = tarvek::writer_testing::WriterEngine::UseWriterGlobals();
    tarvek::engine::ThreadAttach();
    ASSERT_EQ(tarvek::engine::RequestStartup({}), SUCCESS);
    saved_clock_ = tarvek_sys_clock_gettime;
    saved_usage_ = tarvek_sys_getrusage;
    tarvek_sys_clock_gettime = &FakeClock;
    tarvek_sys_getrusage = &FakeUsage;
    TARVEK_REQ(start_time) = 1700000000000;
    TARVEK_REQ(start_clock_time) = 5000;
  }
  void TearDown() override {
    tarvek_sys_clock_gettime = saved_clock_;
    tarvek_sys_getrusage = saved_usage_;
    tarvek::engine::RequestShutdown();
    tarvek::engine::ThreadDetach();
    tarvek::writer_testing::WriterEngine::RestoreGlobals(previous_globals_);
  }

 private:
  int previous_globals_ = -1;
  decltype(tarvek_sys_clock_gettime) saved_clock_ = nullptr;
  decltype(tarvek_sys_getrusage) saved_usage_ = nullptr;
};

// Each reading is rounded to the nearest millisecond before the subtraction, so the same 0.4 ms
// reports 0 or 1 depending on where it falls.
TEST_F(Meter, ReadingsRoundBeforeTheSubtraction) {
  struct Case {
    int64_t begin_ns, end_ns;
    int64_t begin_clock;
    int32_t elapsed;
  } cases[] = {
      {5001300000, 5001700000, 5001, 1},  // 0.4 ms across a rounding edge
      {5001000000, 5001400000, 5001, 0},  // 0.4 ms inside one millisecond
      {5001100000, 5001500000, 5001, 1},  // a half rounds up
      {5999400000, 6000300000, 5999, 1},  // across a second
      {5000000000, 5250000000, 5000, 250},
  };
  for (const Case& c : cases) {
    tarvek_profile_res res;
    now_ns = c.begin_ns;
    tarvek_prof_res_start(&res);
    now_ns = c.end_ns;
    tarvek_prof_res_end(&res);
    EXPECT_EQ(res.begin_clock, c.begin_clock) << c.begin_ns;
    EXPECT_EQ(res.elapsed_time, c.elapsed) << c.begin_ns << " to " << c.end_ns;
  }
}

TEST_F(Meter, BeginTimeIsTheMonotonicStartMovedToTheWallClock) {
  tarvek_profile_res res;
  now_ns = 5250400000;
  tarvek_prof_res_start(&res);
  EXPECT_EQ(res.begin_clock, 5250);
  EXPECT_EQ(res.begin_time, 1700000000250);
}

TEST_F(Meter, StartResetsTheWholeMeterAndEndWithoutStartMeasuresFromZero) {
  tarvek_profile_res res;
  memset(&res, 0x5A, sizeof(res));
  now_ns = 6000000000;
  tarvek_prof_res_start(&res);
  EXPECT_EQ(res.begin_mem, 0);
  EXPECT_EQ(res.begin_ru, 0);
  EXPECT_EQ(res.begin_rs, 0);
  EXPECT_EQ(res.elapsed_time, 0);
  EXPECT_EQ(res.elapsed_mem, 0);
  EXPECT_EQ(res.elapsed_rs, 0);

  tarvek_profile_res cleared = {};
  tarvek_prof_res_end(&cleared);
  EXPECT_EQ(cleared.elapsed_time, 6000);
}

TEST_F(Meter, FullMeterAddsMemoryPeakAndCpu) {
  tarvek_profile_res res;
  now_ns = 5000000000;
  // Each microsecond part is cut to milliseconds on its own: 2000 + 1 + 3.
  SetUsage(2, 1999, 0, 3999);
  const int64_t mem_before = static_cast<int64_t>(zend_memory_usage(0));
  tarvek_prof_res_start_all(&res);
  EXPECT_EQ(res.begin_ru, 2004);
  EXPECT_EQ(res.begin_mem, mem_before);
  EXPECT_EQ(res.begin_pmem, static_cast<int64_t>(zend_memory_peak_usage(0)));

  void* block = emalloc(10000);
  now_ns = 5012000000;
  SetUsage(2, 501000, 1, 0);
  tarvek_prof_res_end_all(&res);
  EXPECT_EQ(res.elapsed_time, 12);
  EXPECT_EQ(res.elapsed_mem, static_cast<int64_t>(zend_memory_usage(0)) - mem_before);
  EXPECT_GE(res.elapsed_mem, 10000);
  EXPECT_GE(res.elapsed_pmem, 10000);
  EXPECT_EQ(res.elapsed_ru, 3501 - 2004);
  efree(block);

  // Memory given back shows as a negative change.
  block = emalloc(4096);
  const int64_t mem_high = static_cast<int64_t>(zend_memory_usage(0));
  tarvek_prof_res_start_all(&res);
  efree(block);
  tarvek_prof_res_end_all(&res);
  EXPECT_EQ(res.elapsed_mem, static_cast<int64_t>(zend_memory_usage(0)) - mem_high);
  EXPECT_LT(res.elapsed_mem, 0);
  EXPECT_EQ(res.elapsed_pmem, 0);
}

}  // namespace
