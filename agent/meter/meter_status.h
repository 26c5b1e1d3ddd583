// MeterStatus: finished transactions of one counter window by HTTP response status.
//
// Add(status, elapsed) puts the transaction into the class status / 100 (truncated toward zero):
// 2 into Bucket200, 4 into Bucket400, 5 into Bucket500, any other class (302, 0, -200, 600) into
// none. Its callers test tx_status_meter_enabled before they call; the meter tests it again only
// for the per-status table, which counts every status other than 0 (negative ones included).
//
// The per-status table holds at most 107 statuses (117 buckets, load factor 1.0); a new status
// beyond that evicts the oldest one. The reading task takes the class buckets with GetBucketReset
// and the table with ResetStat; each hands over the previous ones, which from then on belong to
// the caller and are no longer written.
//
// One lock guards every add, swap and Clear, so an add lands whole either in what a swap hands
// out or in what it installs. The lock is a leaf: only the table's own lock is taken inside it.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/meter/meter_options.h"
#include "agent/meter/meter_table.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_key_linked_map.h"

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

class MeterStatus {
 public:
  // Status code to its sums.
  using StatTable = MeterStatTable<StatusBucket>;

  explicit MeterStatus(MeterOptions options);

  void Add(int32_t status, int32_t elapsed_ms) EXCLUDES(lock_);

  // Installs three empty class buckets and returns the previous three.
  StatusClassBuckets GetBucketReset() EXCLUDES(lock_);
  // Installs an empty table and returns the previous one, now the caller's.
  std::shared_ptr<StatTable> ResetStat() EXCLUDES(lock_);
  // Empty class buckets and an empty table.
  void Clear() EXCLUDES(lock_);

 private:
  const MeterOptions options_;

  Mutex lock_;
  StatusClassBuckets buckets_ GUARDED_BY(lock_);
  std::shared_ptr<StatTable> stat_ GUARDED_BY(lock_);
};

// The process-wide meter, made on first call. Never destroyed.
MeterStatus& GetInstanceMeterStatus();

}  // namespace tarvek::agent::meter
