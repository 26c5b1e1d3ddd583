/*
 * Checks the CPU probe against stored /proc samples: t0 is taken first and cached, then t1 is
 * turned into percentages of the ticks gained since. ParseCPUStat takes one sample a call, so its
 * tests switch the root by hand; GetCPUUtil waits on the clock between samples, and the clock's
 * sleep hook switches the root. The order matters, as shares exist only relative to the sample
 * already in the cache.
 */
#include "agent/osinfo/cpu_probe.h"

#include <gtest/gtest.h>

#include "common/base/fault.h"
#include "tests/agent/osinfo/probe_fixture.h"

namespace tarvek::agent::osinfo {
namespace {

using probe_test::OsinfoFixture;
using probe_test::StepClock;

// A probe over the cpu fixtures with its own cache and clock; host of 4 processors.
struct CpuFixture {
  CpuFixture() {
    env.root = OsinfoFixture("cpu/t0");
    env.clock = &clock;
    env.cache = &cache;
    env.cpu_count = 4;
    env.loadavg = [this](double* loads, int count) {
      for (int i = 0; i < count; ++i) loads[i] = load_values[i];
      return load_count;
    };
    clock.on_sleep = [this] { env.root = OsinfoFixture("cpu/t1"); };
  }

  RateCounterCache cache;
  StepClock clock;
  ProbeEnv env;
  double load_values[3] = {1.5, 0.75, 0.25};
  // The count the fake loadavg returns, not a limit on what it writes: every requested slot is
  // filled whatever this says.
  int load_count = 3;
};

TEST(CpuProbe, FirstSampleIsZeroAndSecondGivesSharesOfTheTickDelta) {
  CpuFixture f;
  Result<std::vector<LinuxCPUStat>> first = ParseCPUStat(f.env);
  ASSERT_TRUE(first.ok()) << first.error();
  // The machine total plus one row for each of the 4 processors.
  ASSERT_EQ(first.value().size(), 5u);
  for (const LinuxCPUStat& row : first.value()) {
    EXPECT_EQ(row.Device, "");
    EXPECT_EQ(row.User, 0);
    EXPECT_EQ(row.Load1, 0);
  }
  // The zero rows still left a sample behind; without it the next call would again have nothing to
  // subtract.
  EXPECT_NE(f.cache.Load<std::vector<CpuStatRaw>>(kCpuStatCacheKey), nullptr);

  f.env.root = OsinfoFixture("cpu/t1");
  Result<std::vector<LinuxCPUStat>> second = ParseCPUStat(f.env);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(second.value().size(), 5u);
  // Machine total: 500 ticks (guest columns left out), of which irq 5 = 1 percent.
  const LinuxCPUStat& total = second.value()[0];
  EXPECT_EQ(total.Device, "cpu");
  // The eight shares come from the same 500 ticks, so they add up to 100: 20 + 0 + 10 + 60 + 4 + 1
  // + 3 + 2.
  EXPECT_FLOAT_EQ(total.User, 20);
  EXPECT_FLOAT_EQ(total.Nice, 0);
  EXPECT_FLOAT_EQ(total.System, 10);
  EXPECT_FLOAT_EQ(total.Idle, 60);
  EXPECT_FLOAT_EQ(total.Iowait, 4);
  EXPECT_FLOAT_EQ(total.Irq, 1);
  EXPECT_FLOAT_EQ(total.Softirq, 3);
  EXPECT_FLOAT_EQ(total.Steal, 2);
  EXPECT_FLOAT_EQ(total.Load1, 1.5f);
  EXPECT_FLOAT_EQ(total.Load5, 0.75f);
  EXPECT_FLOAT_EQ(total.Load15, 0.25f);

  EXPECT_EQ(second.value()[1].Device, "cpu0");
  // A processor's shares are taken of its own delta, not the machine's: 25 + 25 + 50 is already
  // 100.
  EXPECT_FLOAT_EQ(second.value()[1].User, 25);
  EXPECT_FLOAT_EQ(second.value()[1].System, 25);
  EXPECT_FLOAT_EQ(second.value()[1].Idle, 50);
  EXPECT_FLOAT_EQ(second.value()[2].Idle, 100);
  EXPECT_FLOAT_EQ(second.value()[3].User, 100);
  // cpu3 did not advance: named, with zero shares rather than 0/0.
  EXPECT_EQ(second.value()[4].Device, "cpu3");
  EXPECT_EQ(second.value()[4].Idle, 0);
  EXPECT_EQ(second.value()[4].User, 0);
}

TEST(CpuProbe, FewerThanThreeLoadAveragesGiveZeroLoads) {
  CpuFixture f;
  // The fake still writes 1.5 and 0.75, so zero loads show that a partial result is dropped while
  // the tick shares survive.
  f.load_count = 2;
  ASSERT_TRUE(ParseCPUStat(f.env).ok());
  f.env.root = OsinfoFixture("cpu/t1");
  Result<std::vector<LinuxCPUStat>> rows = ParseCPUStat(f.env);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value()[0].Load1, 0);
  EXPECT_EQ(rows.value()[0].Load15, 0);
  EXPECT_FLOAT_EQ(rows.value()[0].User, 20);
}

TEST(CpuProbe, ShortCpuLineFailsTheSampleAndSavesNothing) {
  CpuFixture f;
  f.env.root = OsinfoFixture("cpu/short");
  Result<std::vector<LinuxCPUStat>> rows = ParseCPUStat(f.env);
  EXPECT_EQ(rows.error(), "malformed /proc/stats");
  EXPECT_EQ(f.cache.LoadCache(kCpuStatCacheKey).has_value(), false);

  f.env.root = OsinfoFixture("missing");
  rows = ParseCPUStat(f.env);
  EXPECT_FALSE(rows.ok());
  EXPECT_NE(rows.error().find("open "), std::string::npos) << rows.error();
  EXPECT_EQ(f.cache.LoadCache(kCpuStatCacheKey).has_value(), false);
}

// The table holds every cpu line of the file, also when the process may run on fewer processors
// than the host has (cpuset, affinity); rows beyond the file stay empty.
TEST(CpuProbe, TableSizeFollowsAllowedProcessorsAndTheFile) {
  struct Case {
    int cpu_count;
    size_t rows;
  };
  // Rows are the larger of the file's 5 cpu lines and cpu_count + 1: 8 gives 9, while 1 and 2
  // still give 5.
  for (const Case& c : {Case{4, 5}, Case{2, 5}, Case{1, 5}, Case{8, 9}}) {
    SCOPED_TRACE(c.cpu_count);
    // A new fixture for each case empties the cache and returns to t0, which the single sleep
    // expected below depends on.
    CpuFixture f;
    f.env.cpu_count = c.cpu_count;
    const CpuUtil util = GetCPUUtil(f.env);
    EXPECT_EQ(f.clock.Sleeps(), 1);
    const auto* total = dynamic_cast<const pack::CpuLinux*>(util.total.get());
    ASSERT_NE(total, nullptr);
    EXPECT_FLOAT_EQ(total->User, 20);
    EXPECT_FLOAT_EQ(total->Irq, 1);
    EXPECT_FLOAT_EQ(total->Load5, 0.75f);
    // The total is handed out separately, so indexes shift by one: cpus[0] is cpu0, row 1 of
    // ParseCPUStat.
    ASSERT_EQ(util.cpus.size(), c.rows - 1);
    EXPECT_FLOAT_EQ(util.cpus[0].User, 25);
    EXPECT_FLOAT_EQ(util.cpus[2].User, 100);
    for (size_t i = 4; i < util.cpus.size(); ++i) EXPECT_EQ(util.cpus[i].Idle, 0);
  }
}

TEST(CpuProbe, GetCPUUtilReportsTheSpanSinceThePreviousCall) {
  CpuFixture f;
  GetCPUUtil(f.env);  // t0, sleep, t1
  ASSERT_EQ(f.clock.Sleeps(), 1);
  // A later call compares with the saved t1 sample at once: nothing moved, so every share is 0.
  const CpuUtil again = GetCPUUtil(f.env);
  EXPECT_EQ(f.clock.Sleeps(), 1);
  const auto* total = dynamic_cast<const pack::CpuLinux*>(again.total.get());
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->User, 0);
  // Loads are current readings, not differences, so they stay while the shares drop to 0.
  EXPECT_FLOAT_EQ(total->Load1, 1.5f);
}

TEST(CpuProbe, UnreadableTableIsRetriedEverySecondThenFails) {
  CpuFixture f;
  // With the hook left in, the first wait would move the root to the readable t1.
  f.clock.on_sleep = nullptr;
  f.env.root = OsinfoFixture("missing");
  EXPECT_THROW(GetCPUUtil(f.env), Fault);
  // Waits fall between tries, with none after the last.
  EXPECT_EQ(f.clock.Sleeps(), kCpuUtilTries - 1);
  EXPECT_EQ(f.clock.SystemNow(), 1700000000000 + (kCpuUtilTries - 1) * 1000);
}

}  // namespace
}  // namespace tarvek::agent::osinfo
