#include "agent/counter/meter/meter_status.h"

#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

constexpr int32_t kStatCapacity = 117;
constexpr float kStatLoadFactor = 1.0f;
constexpr int64_t kStatMax = 107;

std::shared_ptr<MeterStatus::StatTable> NewStatTable() {
  auto table = std::make_shared<MeterStatus::StatTable>(kStatCapacity, kStatLoadFactor);
  table->SetMax(kStatMax);
  return table;
}

void AddTo(StatusBucket& bucket, int32_t elapsed_ms) {
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
}

// The class bucket of `status`, or nullptr for a status outside 2xx, 4xx and 5xx.
StatusBucket* ClassBucket(StatusClassBuckets& buckets, int32_t status) {
  switch (status / 100) {
    case 2:
      return &buckets.Bucket200;
    case 4:
      return &buckets.Bucket400;
    case 5:
      return &buckets.Bucket500;
    default:
      return nullptr;
  }
}

// The entry of `status`, made when absent. A key that holds no bucket is dropped and made anew;
// `invalid` tells the caller so, to log it once the meter's lock is released.
std::shared_ptr<StatusBucket> FindOrCreate(MeterStatus::StatTable& stat, int32_t status,
                                           bool& invalid) {
  std::shared_ptr<StatusBucket> bucket = stat.Get(status);
  if (bucket != nullptr) return bucket;
  if (stat.ContainsKey(status)) {
    invalid = true;
    stat.Remove(status);
  }
  bucket = std::make_shared<StatusBucket>();
  stat.Put(status, bucket);
  return bucket;
}

}  // namespace

MeterStatus::MeterStatus(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewStatTable()) {}

void MeterStatus::Add(int32_t status, int32_t elapsed_ms) {
  const bool per_status = status != 0 && options_.config()->TxStatusMeterEnabled;
  bool invalid = false;
  {
    MutexLock lock(lock_);
    if (StatusBucket* bucket = ClassBucket(buckets_, status)) AddTo(*bucket, elapsed_ms);
    if (per_status) AddTo(*FindOrCreate(*stat_, status, invalid), elapsed_ms);
  }
  if (invalid) logutil::Println("KX451", "Invalid key value in tx status meter ", status);
}

StatusClassBuckets MeterStatus::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(buckets_, StatusClassBuckets{});
}

std::shared_ptr<MeterStatus::StatTable> MeterStatus::ResetStat() {
  auto fresh = NewStatTable();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterStatus::Clear() {
  std::shared_ptr<StatTable> old = NewStatTable();
  MutexLock lock(lock_);  // released before `old` goes
  buckets_ = StatusClassBuckets{};
  stat_.swap(old);
}

MeterStatus& GetInstanceMeterStatus() {
  static NoDestructor<MeterStatus> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
