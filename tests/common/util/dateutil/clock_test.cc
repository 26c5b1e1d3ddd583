/*
 * Covers a hand-driven clock, the choice between wall clock and ticker, and the ticker itself. The
 * manual clock gives exact numbers, while the real clocks are checked by bracketing them between
 * wall-clock readings.
 */
#include "common/util/dateutil/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/util/dateutil/date_util.h"

namespace tarvek::dateutil {
namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.SystemNow(), 1000);
  clock.Advance(5);
  clock.Advance(-3);  // time never goes back through Advance
  clock.Sleep(10);
  clock.Sleep(0);
  // 1000 + 5 + 10 = 1015; the negative step and the zero sleep add nothing.
  EXPECT_EQ(clock.SystemNow(), 1015);
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  // Advances the manual time by the full 100 ms and must return with the lock held.
  clock.WaitFor(lock, cv, 100);
  EXPECT_TRUE(lock.native().owns_lock());
  EXPECT_EQ(clock.SystemNow(), 1115);
  // Unlike Advance, Set may move time backwards.
  clock.Set(7);
  EXPECT_EQ(clock.SystemNow(), 7);
}

TEST(ClockTest, DateTimeModeSelectsTheTicker) {
  struct Case {
    const char* mode;
    bool ticker;
  };
  // The match is exact and case-sensitive, so "Default" selects the ticker.
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"default", false},
      {"sync", true},   {"1", true}, {"Default", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeModeWantsTicker(c.mode), c.ticker) << (c.mode ? c.mode : "(unset)");
  }
  // This process started the ticker exactly when its environment asked for it.
  EXPECT_EQ(SystemTickerRunning(), DateTimeModeWantsTicker(std::getenv("TARVEK_DATETIME_MODE")));
}

TEST(ClockTest, SystemClockReadsTheWallClock) {
  if (SystemTickerRunning()) GTEST_SKIP() << "the ticker clock runs in this process";
  const int64_t before = WallClockMillis();
  const int64_t now = SystemClock().SystemNow();
  const int64_t after = WallClockMillis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ClockConcurrentTest, TickerFollowsTheWallClock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  SyncTimeTicker ticker;
  const int64_t first = ticker.Millis();
  EXPECT_LE(ticker.LastSyncTime(), first);
  // The deadline keeps a stuck ticker from hanging the test; EXPECT_GT then fails.
  while (ticker.Millis() == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t ticked = ticker.Millis();
  // Read after the ticker, so a ticker that lags passes and one that runs ahead fails.
  const int64_t wall = WallClockMillis();
  EXPECT_GT(ticked, first);
  EXPECT_LE(ticked, wall);
  EXPECT_LE(first, WallClockMillis());
}

}  // namespace
}  // namespace tarvek::dateutil
