// MeterHTTPC: outgoing HTTP calls of one counter window, in total and per target host.
//
// Add counts one call into the window bucket and, with httpc_host_meter_enabled, into the host's
// entry of the per-host table; a host hash of 0 is a key like any other.
//
// A WindowMeter (window_meter.h): the per-host table holds at most 107 hosts.
#pragma once

#include <cstdint>

#include "agent/config/config.h"
#include "agent/meter/meter_options.h"
#include "agent/meter/window_meter.h"

namespace tarvek::agent::meter {

struct HTTPCBucket {
  int32_t Count = 0;  // calls (wraps)
  int64_t Time = 0;   // ms
  int32_t Error = 0;  // failed calls (wraps)
};

struct MeterHTTPCTraits {
  using Window = HTTPCBucket;
  using Bucket = HTTPCBucket;
  static constexpr bool kZeroIsKey = true;
  static bool Enabled(const config::Config& config) { return config.HttpcHostMeterEnabled; }
};

class MeterHTTPC final : public WindowMeter<MeterHTTPCTraits> {
 public:
  using WindowMeter::WindowMeter;

  void Add(int32_t host_hash, int32_t elapsed_ms, bool error);
};

}  // namespace tarvek::agent::meter
