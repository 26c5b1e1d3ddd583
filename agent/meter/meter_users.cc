/*
 * Remembers when each user id was last seen and turns that into an estimate of distinct users on
 * request. Both adders go through Store and differ only in where a known id ends up in the map's
 * order. Ids expire only while GetRealtimeUsers walks the map; between walks a stale id stays
 * until it is evicted or cleared.
 */
#include "agent/meter/meter_users.h"

#include <exception>
#include <optional>
#include <string>

#include "agent/util/logutil/logutil.h"
#include "common/base/arith.h"

namespace tarvek::agent::meter {
namespace {

constexpr int64_t kUsersCapacity = 101;
constexpr float kUsersLoadFactor = 0.75f;
constexpr int64_t kUsersMax = 7000;

}  // namespace

MeterUsers::MeterUsers(MeterOptions options)
    : options_(CheckedMeterOptions(options)), users_(kUsersCapacity, kUsersLoadFactor) {
  users_.SetMax(kUsersMax);
}

void MeterUsers::Store(int64_t user_id, bool move_last) {
  if (user_id == 0 || !options_.config()->RealtimeUserEnabled) return;
  MutexLock lock(lock_);
  // Read under the lock, so times are taken in the order in which the adders get it.
  const int64_t now = options_.clock->Now();
  if (move_last) {
    users_.PutLast(user_id, now);
  } else {
    users_.Put(user_id, now);
  }
}

void MeterUsers::AddMeterUsers(int64_t user_id) { Store(user_id, true); }

void MeterUsers::AddActiveMeterUsers(int64_t user_id) { Store(user_id, false); }

hll::HyperLogLog MeterUsers::GetRealtimeUsers() {
  const int64_t think = options_.config()->RealtimeUserThinktimeMax;
  hll::HyperLogLog users = hll::NewHyperLogLogDefault();
  std::optional<std::string> fault;
  {
    MutexLock lock(lock_);
    try {
      const int64_t now = options_.clock->Now();
      // The enumerator stays valid when the entry it has just handed out is removed.
      for (auto keys = users_.Keys(); keys->HasMoreElements();) {
        const int64_t id = keys->NextLong();
        // With think at 300000, an age of 300000 is kept and 300001 is removed. A stored time
        // later than now gives a negative age and is kept.
        if (WrapSub(now, users_.Get(id)) > think) {
          users_.Remove(id);
        } else {
          users.OfferLong(static_cast<uint64_t>(id));
        }
      }
    } catch (const std::exception& e) {
      fault = e.what();
    }
  }
  // The message was copied out of the exception so that it can be logged here, after the lock is
  // released.
  if (fault) logutil::Println("KX411", " MeterUsers Recover", *fault);
  return users;
}

void MeterUsers::Clear() {
  MutexLock lock(lock_);
  users_.Clear();
}

}  // namespace tarvek::agent::meter
