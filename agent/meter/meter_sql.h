// MeterSQL: SQL executions and fetches of one counter window, in total and per database
// connection.
//
// Add counts one execution into the window bucket and, with sql_dbc_meter_enabled and a
// connection hash other than 0, into that connection's entry of the per-connection table.
// AddFetch adds fetched rows and fetch time to the window bucket only.
//
// The per-connection table holds at most 107 connections (117 buckets, load factor 1.0); a new
// connection beyond that evicts the oldest one. The reading task takes the window bucket with
// GetBucketReset and the table with ResetStat; each hands over the previous one, which from then
// on belongs to the caller and is no longer written.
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

// The window sums; a per-connection entry uses Count, Time and Error only.
struct SQLBucket {
  int32_t Count = 0;       // executions (wraps)
  int64_t Time = 0;        // ms
  int32_t Error = 0;       // failed executions (wraps)
  int64_t FetchCount = 0;  // rows
  int64_t FetchTime = 0;   // ms
};

class MeterSQL {
 public:
  // Connection hash to its sums.
  using StatTable = MeterStatTable<SQLBucket>;

  explicit MeterSQL(MeterOptions options);

  void Add(int32_t dbc_hash, int32_t elapsed_ms, bool error) EXCLUDES(lock_);
  // The connection hash is not used: fetches are counted in the window bucket only.
  void AddFetch(int32_t dbc_hash, int32_t rows, int64_t fetch_time_ms) EXCLUDES(lock_);

  // Installs an empty bucket and returns the previous one.
  SQLBucket GetBucketReset() EXCLUDES(lock_);
  // Installs an empty table and returns the previous one, now the caller's.
  std::shared_ptr<StatTable> ResetStat() EXCLUDES(lock_);
  // An empty bucket and an empty table.
  void Clear() EXCLUDES(lock_);

 private:
  const MeterOptions options_;

  Mutex lock_;
  SQLBucket bucket_ GUARDED_BY(lock_);
  std::shared_ptr<StatTable> stat_ GUARDED_BY(lock_);
};

// The process-wide meter, made on first call. Never destroyed.
MeterSQL& GetInstanceMeterSQL();

}  // namespace tarvek::agent::meter
