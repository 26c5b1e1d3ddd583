#include "agent/meter/meter_status.h"

#include <utility>

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"
#include "common/base/no_destructor.h"

namespace tarvek::agent::meter {
namespace {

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

}  // namespace

MeterStatus::MeterStatus(MeterOptions options)
    : options_(CheckedMeterOptions(options)), stat_(NewMeterStatTable<StatusBucket>()) {}

void MeterStatus::Add(int32_t status, int32_t elapsed_ms) {
  const bool per_status = status != 0 && options_.config()->TxStatusMeterEnabled;
  bool invalid = false;
  {
    MutexLock lock(lock_);
    if (StatusBucket* bucket = ClassBucket(buckets_, status)) AddTo(*bucket, elapsed_ms);
    if (per_status) {
      const auto found = FindOrCreateBucket(*stat_, status);
      invalid = found.replaced_empty;
      AddTo(*found.bucket, elapsed_ms);
    }
  }
  if (invalid) logutil::Println("KX451", "Invalid key value in tx status meter ", status);
}

StatusClassBuckets MeterStatus::GetBucketReset() {
  MutexLock lock(lock_);
  return std::exchange(buckets_, StatusClassBuckets{});
}

std::shared_ptr<MeterStatus::StatTable> MeterStatus::ResetStat() {
  auto fresh = NewMeterStatTable<StatusBucket>();
  MutexLock lock(lock_);
  return std::exchange(stat_, std::move(fresh));
}

void MeterStatus::Clear() {
  std::shared_ptr<StatTable> old = NewMeterStatTable<StatusBucket>();
  MutexLock lock(lock_);  // released before `old` goes
  buckets_ = StatusClassBuckets{};
  stat_.swap(old);
}

MeterStatus& GetInstanceMeterStatus() {
  static NoDestructor<MeterStatus> meter(ProcessMeterOptions());
  return *meter;
}

}  // namespace tarvek::agent::meter
