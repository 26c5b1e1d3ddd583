// MeterHTTPC: outgoing HTTP calls of one counter window, in total and per target host.
//
// Add counts one call into the window bucket and, with httpc_host_meter_enabled, into the host's
// entry of the per-host table; a host hash of 0 is a key like any other.
//
// The per-host table holds at most 107 hosts (117 buckets, load factor 1.0); a new host beyond
// that evicts the oldest one. The reading task takes the window bucket with GetBucketReset and
// the table with ResetStat; each hands over the previous one, which from then on belongs to the
// caller and is no longer written.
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

struct HTTPCBucket {
  int32_t Count = 0;  // calls (wraps)
  int64_t Time = 0;   // ms
  int32_t Error = 0;  // failed calls (wraps)
};

class MeterHTTPC {
 public:
  // Host hash to its sums.
  using StatTable = MeterStatTable<HTTPCBucket>;

  explicit MeterHTTPC(MeterOptions options);

  void Add(int32_t host_hash, int32_t elapsed_ms, bool error) EXCLUDES(lock_);

  // Installs an empty bucket and returns the previous one.
  HTTPCBucket GetBucketReset() EXCLUDES(lock_);
  // Installs an empty table and returns the previous one, now the caller's.
  std::shared_ptr<StatTable> ResetStat() EXCLUDES(lock_);
  // An empty bucket and an empty table.
  void Clear() EXCLUDES(lock_);

 private:
  const MeterOptions options_;

  Mutex lock_;
  HTTPCBucket bucket_ GUARDED_BY(lock_);
  std::shared_ptr<StatTable> stat_ GUARDED_BY(lock_);
};

// The process-wide meter, made on first call. Never destroyed.
MeterHTTPC& GetInstanceMeterHTTPC();

}  // namespace tarvek::agent::meter
