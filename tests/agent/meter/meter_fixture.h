// A fixture for the meters' tests: Make() builds the meter M from a configuration record the test
// changes (config_) and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "agent/config/config.h"
#include "agent/meter/meter_options.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {

template <typename M>
class MeterFixture : public ::testing::Test {
 protected:
  std::unique_ptr<M> Make() {
    return std::make_unique<M>(
        MeterOptions{[this] { return std::shared_ptr<const config::Config>(config_); }, &clock_});
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  dateutil::ManualClock clock_{1'700'000'000'000};
};

}  // namespace tarvek::agent::meter
