// MeterGateway: transactions of one counter window that passed an API gateway, with the
// transaction, gateway and API times.
//
// Add counts one transaction and adds its three times; it counts an error for every error id
// other than 0 (ids are signed, so negative ones count too). The reading task takes the bucket
// with GetBucketReset, which hands over the previous one.
//
// One lock guards every add, the swap and Clear, so an add lands whole in one bucket.
#pragma once

#include <cstdint>

#include "agent/meter/meter_options.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::meter {

struct GatewayBucket {
  int32_t Count = 0;     // transactions (wraps)
  int32_t ErrCount = 0;  // transactions with an error id (wraps)
  int64_t Time = 0;      // ms
  int64_t GWTime = 0;    // ms spent in the gateway
  int64_t APITime = 0;   // ms spent in the API behind it
};

class MeterGateway {
 public:
  explicit MeterGateway(MeterOptions options);

  // The first argument is part of the callers' form and not used by the meter.
  void Add(int32_t /*unused*/, int32_t elapsed_ms, int32_t gateway_ms, int32_t api_ms,
           int64_t error_id) EXCLUDES(lock_);

  // Installs an empty bucket and returns the previous one.
  GatewayBucket GetBucketReset() EXCLUDES(lock_);
  // An empty bucket.
  void Clear() EXCLUDES(lock_);

 private:
  Mutex lock_;
  GatewayBucket bucket_ GUARDED_BY(lock_);
};

}  // namespace tarvek::agent::meter
