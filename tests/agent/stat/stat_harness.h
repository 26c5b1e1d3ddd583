// Seams for the statistics tables under test: a configuration the test changes, a manual clock,
// and the packs, dictionary texts and log lines the tables hand out, kept for the test to look at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/pack/pack.h"
#include "common/util/dateutil/clock.h"
#include "contract/text_kind.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::stat::testing {

// 2024-03-01 10:04:58.600 UTC: 1.4 s before a 5-minute mark.
inline constexpr int64_t kBefore1005 = 1709287498600;
inline constexpr int64_t k1005 = 1709287500000;

struct HashText {
  uint8_t kind;  // the kind's wire byte
  int32_t hash;
  std::string text;
  bool operator==(const HashText&) const = default;
};

class StatHarness {
 public:
  explicit StatHarness(const std::function<void(config::Config&)>& change = nullptr,
                       int64_t start = kBefore1005)
      : clock_(start), config_(agent::testing::ConfigWith([&](config::Config& c) {
          c.Shutdown = false;
          if (change) change(c);
        })) {}

  // Seams over `clock` (the harness's manual clock by default).
  StatSeams Seams(dateutil::Clock* clock = nullptr) {
    StatSeams s;
    s.config = [this] {
      MutexLock lock(mu_);
      return config_;
    };
    s.clock = clock != nullptr ? clock : &clock_;
    s.send = [this](pack::PackPtr p) {
      std::function<void(const pack::Pack&)> hook;
      {
        MutexLock lock(mu_);
        hook = send_hook_;
      }
      if (hook) hook(*p);
      MutexLock lock(mu_);
      sent_.push_back(std::move(p));
    };
    s.zip = s.send;
    s.send_hash_text = [this](contract::TextKind kind, int32_t hash, std::string_view text) {
      MutexLock lock(mu_);
      texts_.push_back({contract::WireByte(kind), hash, std::string(text)});
    };
    s.print = [this](std::string_view code, std::string_view text) {
      MutexLock lock(mu_);
      logs_.push_back(std::string(code) + "|" + std::string(text));
    };
    s.info = s.print;
    return s;
  }

  dateutil::ManualClock& clock() { return clock_; }

  void Change(const std::function<void(config::Config&)>& change) {
    MutexLock lock(mu_);
    auto c = std::make_shared<config::Config>(*config_);
    change(*c);
    config_ = c;
  }
  // Runs before every pack is kept; may throw to fail the send.
  void OnSend(std::function<void(const pack::Pack&)> hook) {
    MutexLock lock(mu_);
    send_hook_ = std::move(hook);
  }

  // What was handed out since the last call.
  std::vector<std::shared_ptr<pack::Pack>> TakeSent() {
    MutexLock lock(mu_);
    return std::exchange(sent_, {});
  }
  std::vector<HashText> TakeTexts() {
    MutexLock lock(mu_);
    return std::exchange(texts_, {});
  }
  std::vector<std::string> TakeLogs() {
    MutexLock lock(mu_);
    return std::exchange(logs_, {});
  }

 private:
  dateutil::ManualClock clock_;
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  std::function<void(const pack::Pack&)> send_hook_ GUARDED_BY(mu_);
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> sent_ GUARDED_BY(mu_);
  std::vector<HashText> texts_ GUARDED_BY(mu_);
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

// The packs of type P among `packs`, in order.
template <typename P>
std::vector<std::shared_ptr<P>> OfType(const std::vector<std::shared_ptr<pack::Pack>>& packs) {
  std::vector<std::shared_ptr<P>> out;
  for (const auto& p : packs) {
    if (auto q = std::dynamic_pointer_cast<P>(p)) out.push_back(std::move(q));
  }
  return out;
}

// A clock that only the test moves: waits block for about a millisecond of real time (or until
// notified) without moving it, so a running task polls while the test decides when time passes.
class SteppedClock final : public dateutil::Clock {
 public:
  explicit SteppedClock(int64_t start) : now_(start) {}

  int64_t SystemNow() const override { return now_.load(); }
  void Sleep(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    if (ms > 0) cv.WaitFor(lock, 1);
  }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace tarvek::agent::stat::testing
