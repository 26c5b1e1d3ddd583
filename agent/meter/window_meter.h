// WindowMeter<T>: a meter of one counter window with window sums and a per-key table (the SQL,
// HTTP-call and status meters), each a traits block T and its adders.
//
// An add counts into the window sums and, when the key is metered, into the key's entry of the
// per-key table (MeterStatTable: at most 107 keys, a new key beyond that evicts the oldest). A key
// is metered when T::Enabled(config) holds and, unless T::kZeroIsKey, the key is not 0. The
// reading task takes the window sums with GetBucketReset and the table with ResetStat; each hands
// over the previous one, which from then on belongs to the caller and is no longer written.
//
// One lock guards every add, swap and Clear, so an add lands whole either in what a swap hands
// out or in what it installs. The lock is a leaf: only the table's own lock is taken inside it;
// a key found holding no bucket is logged after the lock is released.
//
// A traits block T gives:
//   using Window;                                      // the window sums
//   using Bucket;                                      // a per-key entry
//   static constexpr bool kZeroIsKey;                  // key 0 is metered like any other
//   static bool Enabled(const config::Config&);        // the per-key table is on
// and may give:
//   static void InvalidKey(int32_t key);               // logs a key that held no bucket
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "agent/config/config.h"
#include "agent/meter/meter_options.h"
#include "agent/meter/meter_table.h"
#include "common/base/arith.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::meter {

template <typename T>
class WindowMeter {
 public:
  using Window = typename T::Window;
  using Bucket = typename T::Bucket;
  // Key to its sums.
  using StatTable = MeterStatTable<Bucket>;

  explicit WindowMeter(MeterOptions options)
      : options_(CheckedMeterOptions(options)), stat_(NewMeterStatTable<Bucket>()) {}
  WindowMeter(const WindowMeter&) = delete;
  WindowMeter& operator=(const WindowMeter&) = delete;

  // Installs empty window sums and returns the previous ones.
  Window GetBucketReset() EXCLUDES(lock_) {
    MutexLock lock(lock_);
    return std::exchange(window_, Window{});
  }
  // Installs an empty table and returns the previous one, now the caller's.
  std::shared_ptr<StatTable> ResetStat() EXCLUDES(lock_) {
    auto fresh = NewMeterStatTable<Bucket>();
    MutexLock lock(lock_);
    return std::exchange(stat_, std::move(fresh));
  }
  // Empty window sums and an empty table.
  void Clear() EXCLUDES(lock_) {
    std::shared_ptr<StatTable> old = NewMeterStatTable<Bucket>();
    MutexLock lock(lock_);  // released before `old` goes
    window_ = Window{};
    stat_.swap(old);
  }

 protected:
  // One add: add_window(window sums) and, when `key` is metered, add_key(its entry), under the
  // lock.
  template <typename AddWindow, typename AddKey>
  void Count(int32_t key, AddWindow&& add_window, AddKey&& add_key) EXCLUDES(lock_) {
    const bool keyed = (T::kZeroIsKey || key != 0) && T::Enabled(*options_.config());
    bool invalid = false;
    {
      MutexLock lock(lock_);
      std::forward<AddWindow>(add_window)(window_);
      if (keyed) {
        const auto found = FindOrCreateBucket(*stat_, key);
        invalid = found.replaced_empty;
        std::forward<AddKey>(add_key)(*found.bucket);
      }
    }
    if constexpr (requires { T::InvalidKey(key); }) {
      if (invalid) T::InvalidKey(key);
    }
  }

  // change(window sums) under the lock; the table is left alone.
  template <typename F>
  void CountWindow(F&& change) EXCLUDES(lock_) {
    MutexLock lock(lock_);
    std::forward<F>(change)(window_);
  }

 private:
  const MeterOptions options_;

  Mutex lock_;
  Window window_ GUARDED_BY(lock_);
  std::shared_ptr<StatTable> stat_ GUARDED_BY(lock_);
};

// One call into sums with Count, Time and Error (HTTPCBucket, SQLBucket): Count + 1, Time +
// elapsed_ms, Error + 1 when error (the counts wrap).
template <typename Sums>
void AddCall(Sums& sums, int32_t elapsed_ms, bool error) {
  sums.Count = WrapAdd(sums.Count, 1);
  sums.Time = WrapAdd(sums.Time, int64_t{elapsed_ms});
  if (error) sums.Error = WrapAdd(sums.Error, 1);
}

}  // namespace tarvek::agent::meter
