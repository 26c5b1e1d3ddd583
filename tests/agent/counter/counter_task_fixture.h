// Seams for counter-task tests: a configuration slot the test changes, a manual clock, and the
// log lines and sent packs captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/counter/active_queries.h"
#include "agent/counter/counter_task_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/trace/config_slot.h"

namespace tarvek::agent::counter::testing {

class CounterTaskFixture {
 public:
  explicit CounterTaskFixture(const std::function<void(config::Config&)>& change = nullptr,
                              int64_t start_ms = 1'700'000'000'000)
      : conf(change), clock(start_ms) {}

  CounterTaskSeams Seams() {
    return CounterTaskSeams{conf.Fn(), &clock, Log("print"), Log("info"), [this](pack::PackPtr p) {
                              MutexLock l(mu_);
                              sent_.push_back(std::move(p));
                            }};
  }

  // "print CODE text" or "info CODE text", in order.
  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lines_;
  }
  std::vector<std::shared_ptr<pack::Pack>> Sent() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sent_;
  }
  void ClearCaptures() EXCLUDES(mu_) {
    MutexLock l(mu_);
    lines_.clear();
    sent_.clear();
  }

  trace::testing::ConfigSlot conf;
  dateutil::ManualClock clock;

 private:
  data::LogFn Log(std::string family) {
    return [this, family](std::string_view code, std::string_view text) {
      MutexLock l(mu_);
      lines_.push_back(family + " " + std::string(code) + " " + std::string(text));
    };
  }

  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  // Kept shared: the test reads the packs after the code under test handed them over.
  std::vector<std::shared_ptr<pack::Pack>> sent_ GUARDED_BY(mu_);
};

// Counts the calls of each query.
class FakeQueries final : public ActiveTxQueries {
 public:
  void QueryActiveStats() override { ++active_stats; }
  void QueryDbConnPool() override { ++db_pool; }

  std::atomic<int> active_stats{0};
  std::atomic<int> db_pool{0};
};

}  // namespace tarvek::agent::counter::testing
