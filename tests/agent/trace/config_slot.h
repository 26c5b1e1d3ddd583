// A configuration a test can change while the code under test reads it.
#pragma once

#include <functional>
#include <memory>

#include "agent/config/store.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::trace::testing {

class ConfigSlot {
 public:
  explicit ConfigSlot(const std::function<void(config::Config&)>& change = nullptr) { Set(change); }
  // Publishes the defaults changed by `change`.
  void Set(const std::function<void(config::Config&)>& change) {
    std::shared_ptr<const config::Config> next = agent::testing::ConfigWith(change);
    MutexLock l(mu_);
    conf_.swap(next);
  }
  // Reads the slot; the slot must outlive the function.
  config::ConfigFn Fn() {
    return [this] {
      MutexLock l(mu_);
      return conf_;
    };
  }

 private:
  Mutex mu_;
  std::shared_ptr<const config::Config> conf_ GUARDED_BY(mu_);
};

}  // namespace tarvek::agent::trace::testing
