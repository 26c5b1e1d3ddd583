// A configuration a test can change while the code under test reads it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "agent/config/store.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::trace::testing {

class ConfigSlot {
 public:
  explicit ConfigSlot(const std::function<void(config::Config&)>& change = nullptr) { Set(change); }
  void Set(const std::function<void(config::Config&)>& change) {
    conf_.store(agent::testing::ConfigWith(change));
  }
  config::ConfigFn Fn() {
    return [this] { return conf_.load(); };
  }

 private:
  std::atomic<std::shared_ptr<const config::Config>> conf_;
};

}  // namespace tarvek::agent::trace::testing
