// MeterConnPool: the last reported active and idle connection counts of each database pool in
// one counter window.
//
// AddDBConnPool(id, active, idle) sets both counts of the pool, replacing what the pool reported
// earlier in the window; any pool id, negative ones included, is a key. The reading task takes
// the bucket with GetBucketReset, which hands over the previous one (from then on the caller's
// and no longer written) and installs one with two empty maps.
//
// One lock guards every report, the swap and Clear, so both counts of a report land in the same
// bucket. The lock is a leaf: only the bucket's own maps are locked inside it.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/meter/meter_options.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hmap/int_int_map.h"

namespace tarvek::agent::meter {

// Pool id to its active (GetActiveMap) and idle (GetIdleMap) connection counts.
class ConnPoolBucket {
 public:
  hmap::IntIntMap& GetActiveMap() { return active_; }
  const hmap::IntIntMap& GetActiveMap() const { return active_; }
  hmap::IntIntMap& GetIdleMap() { return idle_; }
  const hmap::IntIntMap& GetIdleMap() const { return idle_; }

 private:
  hmap::IntIntMap active_;
  hmap::IntIntMap idle_;
};

class MeterConnPool {
 public:
  explicit MeterConnPool(MeterOptions options);

  void AddDBConnPool(int32_t pool_id, int32_t active, int32_t idle) EXCLUDES(lock_);

  // Installs an empty bucket and returns the previous one, now the caller's.
  std::shared_ptr<ConnPoolBucket> GetBucketReset() EXCLUDES(lock_);
  // An empty bucket.
  void Clear() EXCLUDES(lock_);

 private:
  Mutex lock_;
  std::shared_ptr<ConnPoolBucket> bucket_ GUARDED_BY(lock_);
};

}  // namespace tarvek::agent::meter
