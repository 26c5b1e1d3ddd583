// MeterOptions: the seams every window meter is made from, so that a test can hand a meter a
// configuration record and a clock of its own.
//
// Meter locks are leaf locks: while one is held a meter calls no send entry point and takes no
// other component's lock (only the locks of its own tables).
#pragma once

#include "agent/config/store.h"
#include "common/base/check.h"
#include "common/util/dateutil/clock.h"

namespace tarvek::agent::meter {

struct MeterOptions {
  config::ConfigFn config;           // required; read at every use
  dateutil::Clock* clock = nullptr;  // required; not owned
};

// The options with both seams present; a missing one is a broken contract.
inline const MeterOptions& CheckedMeterOptions(const MeterOptions& options) {
  CHECK(options.config != nullptr && options.clock != nullptr);
  return options;
}

}  // namespace tarvek::agent::meter
