#include "agent/meter/meter_gateway.h"

#include <utility>

#include "common/base/arith.h"

namespace tarvek::agent::meter {

MeterGateway::MeterGateway(MeterOptions options) {
  // The meter reads neither the configuration nor the clock; the options are checked all the
  // same, so every meter is made alike.
  CheckedMeterOptions(options);
}

void MeterGateway::Add(int32_t /*unused*/, int32_t elapsed_ms, int32_t gateway_ms, int32_t api_ms,
                       int64_t error_id) {
  MutexLock lock(lock_);
  bucket_.Count = WrapAdd(bucket_.Count, 1);
  bucket_.Time = WrapAdd(bucket_.Time, int64_t{elapsed_ms});
  bucket_.GWTime = WrapAdd(bucket_.GWTime, int64_t{gateway_ms});
  bucket_.APITime = WrapAdd(bucket_.APITime, int64_t{api_ms});
  if (error_id != 0) bucket_.ErrCount = WrapAdd(bucket_.ErrCount, 1);
}

GatewayBucket MeterGateway::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(bucket_, GatewayBucket{});
}

void MeterGateway::Clear() {
  MutexLock lock(lock_);
  bucket_ = GatewayBucket{};
}

}  // namespace tarvek::agent::meter
