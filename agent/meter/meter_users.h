// MeterUsers: the last time each end user was seen, from which the number of realtime users is
// estimated.
//
// AddMeterUsers(id) stores Now() of the clock (local time plus the server delta) as the user's
// last-seen time and moves the user to the newest end; AddActiveMeterUsers(id) stores the same
// but leaves a known user where it is. Both ignore user id 0 and do nothing without
// realtime_user_enabled. The map holds at most 7000 users (101 buckets, load factor 0.75); a new
// user beyond that evicts the oldest entry.
//
// GetRealtimeUsers walks the users oldest first: one last seen more than
// realtime_user_thinktime_max ms before now is removed (exactly that long ago still counts), every
// other is offered to a new estimator of log2m 10, which is returned. A fault during the walk is
// logged ("KX411") and the estimator is returned as it stands.
//
// One lock guards the map through every add, the walk and Clear. The lock is a leaf: only the
// map's own lock is taken inside it.
#pragma once

#include <cstdint>

#include "agent/meter/meter_options.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/util/hll/hyper_log_log.h"
#include "common/util/hmap/long_long_linked_map.h"

namespace tarvek::agent::meter {

class MeterUsers {
 public:
  explicit MeterUsers(MeterOptions options);

  // A user seen at a transaction start: put last.
  void AddMeterUsers(int64_t user_id) EXCLUDES(lock_);
  // The owner of an open transaction at a window boundary: put in place.
  void AddActiveMeterUsers(int64_t user_id) EXCLUDES(lock_);

  hll::HyperLogLog GetRealtimeUsers() EXCLUDES(lock_);

  // Forgets every user.
  void Clear() EXCLUDES(lock_);

 private:
  // Stores the user's time with PutLast (move_last) or Put.
  void Store(int64_t user_id, bool move_last) EXCLUDES(lock_);

  const MeterOptions options_;

  Mutex lock_;
  hmap::LongLongLinkedMap users_ GUARDED_BY(lock_);
};

}  // namespace tarvek::agent::meter
