// MeterStatus: finished transactions of one counter window by HTTP response status.
//
// Add(status, elapsed) puts the transaction into the class status / 100 (truncated toward zero):
// 2 into Bucket200, 4 into Bucket400, 5 into Bucket500, any other class (302, 0, -200, 600) into
// none. Its callers test tx_status_meter_enabled before they call; the meter tests it again only
// for the per-status table, which counts every status other than 0 (negative ones included).
//
// A WindowMeter (window_meter.h) whose window sums are the three class buckets: the per-status
// table holds at most 107 statuses; a status found holding no entry is logged "KX451".
#pragma once

#include <cstdint>

#include "agent/config/config.h"
#include "agent/meter/meter_options.h"
#include "agent/meter/window_meter.h"

namespace tarvek::agent::meter {

struct StatusBucket {
  int32_t Count = 0;  // transactions (wraps)
  int64_t Time = 0;   // ms
};

// The three class buckets, in the order 2xx, 4xx, 5xx.
struct StatusClassBuckets {
  StatusBucket Bucket200;
  StatusBucket Bucket400;
  StatusBucket Bucket500;
};

struct MeterStatusTraits {
  using Window = StatusClassBuckets;
  using Bucket = StatusBucket;
  static constexpr bool kZeroIsKey = false;
  static bool Enabled(const config::Config& config) { return config.TxStatusMeterEnabled; }
  static void InvalidKey(int32_t status);
};

class MeterStatus final : public WindowMeter<MeterStatusTraits> {
 public:
  using WindowMeter::WindowMeter;

  void Add(int32_t status, int32_t elapsed_ms);
};

}  // namespace tarvek::agent::meter
