/*
 * Counts each finished transaction into its status class and its per-status entry, both within one
 * locked add of the base meter.
 */
#include "agent/meter/meter_status.h"

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"

namespace tarvek::agent::meter {
namespace {

void AddTo(StatusBucket& bucket, int32_t elapsed_ms) {
  bucket.Count = WrapAdd(bucket.Count, 1);
  bucket.Time = WrapAdd(bucket.Time, int64_t{elapsed_ms});
}

// The class bucket of `status`, or nullptr for a status outside 2xx, 4xx and 5xx.
StatusBucket* ClassBucket(StatusClassBuckets& buckets, int32_t status) {
  // Integer division drops the last two digits: 404 gives 4, and 99 gives 0, which has no bucket.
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

void MeterStatusTraits::InvalidKey(int32_t status) {
  logutil::Println("KX451", "Invalid key value in tx status meter ", status);
}

void MeterStatus::Add(int32_t status, int32_t elapsed_ms) {
  Count(
      status,
      [&](StatusClassBuckets& buckets) {
        // A null class bucket skips the window sums only; the second lambda still counts a 302
        // when the table is enabled.
        if (StatusBucket* bucket = ClassBucket(buckets, status)) AddTo(*bucket, elapsed_ms);
      },
      [&](StatusBucket& bucket) { AddTo(bucket, elapsed_ms); });
}

}  // namespace tarvek::agent::meter
