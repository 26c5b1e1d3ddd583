// The agent's clock seam.
//
// Every reading of the current time and every timed wait of the agent goes through a Clock, so
// that a test can replace real time with a ManualClock and run many periods in milliseconds.
//
// - SystemNow(): epoch milliseconds without the server offset; serves for measuring waits.
// - Now(): SystemNow() plus the process-wide server offset (ServerDelta()).
// - Sleep(ms) and WaitFor(lock, cv, ms): block for up to ms milliseconds of this clock's time.
//
// SystemClock() is the process-wide real clock: the wall clock, or the 1 ms ticker clock while
// the process-wide ticker runs (see StartSystemTicker). The process-wide ticker starts at process
// start when TARVEK_DATETIME_MODE is set to a non-empty value other than "default", and never
// stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/base/mutex.h"

namespace tarvek::dateutil {

class Clock {
 public:
  virtual ~Clock() = default;

  // Epoch milliseconds, without the server offset.
  virtual int64_t SystemNow() const = 0;
  // Blocks the caller for ms milliseconds of this clock's time; 0 or less returns at once.
  virtual void Sleep(int64_t ms) = 0;
  // Waits on cv (lock held by the caller, released while waiting) until it is notified or ms
  // milliseconds of this clock's time have passed; may also return spuriously. Callers re-test
  // their condition and the time left after every return.
  virtual void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) = 0;

  // SystemNow() plus the process-wide server offset.
  int64_t Now() const;
};

// The process-wide real clock. Never destroyed.
Clock& SystemClock();

// A clock for tests whose time moves only when told. Sleep and WaitFor return at once after
// moving the time forward by the requested amount, as if nothing happened in between.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 0) : now_(start_ms) {}

  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override { Advance(ms); }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override;

  // Moves the time forward by ms (nothing for 0 or less).
  void Advance(int64_t ms);
  void Set(int64_t ms) { now_.store(ms); }

 private:
  std::atomic<int64_t> now_;
};

// The system wall clock in epoch milliseconds (seconds x 1000 plus nanoseconds / 1,000,000).
int64_t WallClockMillis();

// A cheap clock kept by a task that wakes every millisecond and stores the wall clock into one
// word, so that reading it is a single load. Missed ticks are dropped: while the task is held up
// the clock stands still. The task starts with the object and is joined by its destructor.
class SyncTimeTicker {
 public:
  SyncTimeTicker();
  ~SyncTimeTicker();
  SyncTimeTicker(const SyncTimeTicker&) = delete;
  SyncTimeTicker& operator=(const SyncTimeTicker&) = delete;

  // The ticker clock's current epoch ms.
  int64_t Millis() const { return millis_.load(std::memory_order_relaxed); }
  // Epoch ms at which the ticker last re-read the wall clock for a resynchronisation.
  int64_t LastSyncTime() const { return last_sync_.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::atomic<int64_t> millis_;
  std::atomic<int64_t> last_sync_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Whether a value of TARVEK_DATETIME_MODE (nullptr when unset) asks for the ticker clock.
bool DateTimeModeWantsTicker(const char* mode);

// Starts the process-wide ticker and switches SystemClock() to it; later calls do nothing.
void StartSystemTicker();
// Whether the process-wide ticker runs.
bool SystemTickerRunning();

// The process-wide server offset in ms added by Now(); 0 until first set.
int64_t ServerDelta();
void SetServerDelta(int64_t delta);

}  // namespace tarvek::dateutil
