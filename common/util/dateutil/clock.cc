#include "common/util/dateutil/clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/base/arith.h"
#include "common/base/env.h"
#include "common/base/no_destructor.h"

namespace tarvek::dateutil {
namespace {

// Longest single real wait: Sleep cuts longer ones up, WaitFor returns early (its callers loop).
// Keeps the deadline arithmetic of the standard library far from overflow.
constexpr int64_t kMaxRealWaitMs = 24LL * 3600 * 1000;

// Resynchronisation period of the ticker clock.
constexpr int64_t kResyncMs = 5000;

constinit std::atomic<int64_t> g_delta{0};
// The process-wide ticker once started; never cleared, never destroyed.
constinit std::atomic<SyncTimeTicker*> g_ticker{nullptr};

class RealClock final : public Clock {
 public:
  int64_t SystemNow() const override {
    const SyncTimeTicker* ticker = g_ticker.load(std::memory_order_acquire);
    return ticker != nullptr ? ticker->Millis() : WallClockMillis();
  }
  void Sleep(int64_t ms) override {
    while (ms > 0) {
      const int64_t piece = std::min(ms, kMaxRealWaitMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(piece));
      ms -= piece;
    }
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (ms <= 0) return;
    cv.WaitFor(lock, std::min(ms, kMaxRealWaitMs));
  }
};

Mutex& TickerStartMutex() {
  static NoDestructor<Mutex> mu;
  return *mu;
}

// The ticker clock starts with the process when the environment asks for it. This runs during
// static initialisation, before any thread of the agent exists.
[[maybe_unused]] const bool kTickerAtStart = [] {
  const std::optional<std::string> mode = LookupEnv("TARVEK_DATETIME_MODE");
  if (DateTimeModeWantsTicker(mode ? mode->c_str() : nullptr)) StartSystemTicker();
  return true;
}();

}  // namespace

int64_t Clock::Now() const { return WrapAdd(SystemNow(), g_delta.load(std::memory_order_relaxed)); }

Clock& SystemClock() {
  static NoDestructor<RealClock> clock;
  return *clock;
}

void ManualClock::WaitFor(MutexLock&, CondVar&, int64_t ms) { Advance(ms); }

void ManualClock::Advance(int64_t ms) {
  if (ms > 0) now_.fetch_add(ms);
}

int64_t WallClockMillis() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<int64_t>(ns / 1000000);
}

SyncTimeTicker::SyncTimeTicker() : millis_(WallClockMillis()), last_sync_(millis_.load()) {
  thread_ = std::thread([this] { Run(); });
}

SyncTimeTicker::~SyncTimeTicker() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void SyncTimeTicker::Run() {
  pthread_setname_np(pthread_self(), "tarvek-ticker");
  using std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(1);
  auto next = steady_clock::now();
  MutexLock lock(mu_);
  while (true) {
    next += kPeriod;
    // Waits out the period unless stopped; spurious wake-ups wait again for the rest of it.
    while (!stop_ && steady_clock::now() < next) {
      cv_.native().wait_until(lock.native(), next);
    }
    if (stop_) return;
    // At most one tick is pending: a tick that comes late does not queue up the missed ones.
    const auto fired = steady_clock::now();
    if (fired - next > kPeriod) next = fired;
    const int64_t tick = WallClockMillis();
    millis_.store(tick, std::memory_order_relaxed);
    if (tick > last_sync_.load(std::memory_order_relaxed) + kResyncMs) {
      const int64_t now = WallClockMillis();
      last_sync_.store(now, std::memory_order_relaxed);
      millis_.store(now, std::memory_order_relaxed);
    }
  }
}

bool DateTimeModeWantsTicker(const char* mode) {
  return mode != nullptr && mode[0] != '\0' && std::strcmp(mode, "default") != 0;
}

void StartSystemTicker() {
  MutexLock lock(TickerStartMutex());
  if (g_ticker.load(std::memory_order_acquire) != nullptr) return;
  static NoDestructor<SyncTimeTicker> ticker;  // built here, on the first start
  g_ticker.store(ticker.get(), std::memory_order_release);
}

bool SystemTickerRunning() { return g_ticker.load(std::memory_order_acquire) != nullptr; }

int64_t ServerDelta() { return g_delta.load(std::memory_order_relaxed); }

void SetServerDelta(int64_t delta) { g_delta.store(delta, std::memory_order_relaxed); }

}  // namespace tarvek::dateutil
