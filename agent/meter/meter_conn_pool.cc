#include "agent/meter/meter_conn_pool.h"

#include <utility>

namespace tarvek::agent::meter {

MeterConnPool::MeterConnPool(MeterOptions options) : bucket_(std::make_shared<ConnPoolBucket>()) {
  // The meter reads neither the configuration nor the clock; the options are checked all the
  // same, so every meter is made alike.
  CheckedMeterOptions(options);
}

void MeterConnPool::AddDBConnPool(int32_t pool_id, int32_t active, int32_t idle) {
  MutexLock lock(lock_);
  bucket_->GetActiveMap().Put(pool_id, active);
  bucket_->GetIdleMap().Put(pool_id, idle);
}

std::shared_ptr<ConnPoolBucket> MeterConnPool::GetBucketReset() {
  auto fresh = std::make_shared<ConnPoolBucket>();
  MutexLock lock(lock_);
  return std::exchange(bucket_, std::move(fresh));
}

void MeterConnPool::Clear() {
  auto old = std::make_shared<ConnPoolBucket>();
  MutexLock lock(lock_);  // released before `old` goes
  bucket_.swap(old);
}

}  // namespace tarvek::agent::meter
