#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/base/mutex.h"

namespace tarvek::hmap {

// BoundedIntSet: a set of at most `max` signed 32-bit keys (a text's hash, say); at the bound the
// key that came first goes out to make room. A key added again keeps its place. Every operation
// holds the set's lock.
//
// Open addressing with linear probing over a table of at least twice as many slots as keys held
// (it starts small and doubles as keys come, up to twice `max` rounded to a power of two, so that
// a set that stays nearly empty takes little memory), emptied on removal by shifting the probe run
// back (no tombstones), and a queue of the arrivals, each with
// the number of its Add. A key's slot keeps the number of the Add that stored it, so an arrival
// of a key removed since (and perhaps added again) is recognised as stale and passed over. The
// queue is compacted when stale arrivals make it twice the bound.
class BoundedIntSet {
 public:
  explicit BoundedIntSet(size_t max);

  // Stores `key`; true when it was not there.
  bool Add(int32_t key) EXCLUDES(mu_);
  bool Contains(int32_t key) const EXCLUDES(mu_);
  void Remove(int32_t key) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Arrival {
    int32_t key;
    uint64_t seq;
  };
  // A key, the number of the Add that stored it and whether the slot is taken, side by side: a
  // probe reads one cache line, not one in each of three arrays.
  struct Slot {
    uint64_t seq = 0;
    int32_t key = 0;
    bool used = false;
  };

  size_t Home(int32_t key) const REQUIRES(mu_);
  // Doubles the table when one more key would fill more than half of it.
  void GrowForOneMore() REQUIRES(mu_);
  // The slot holding `key`; kNone when absent.
  size_t Find(int32_t key) const REQUIRES(mu_);
  void Erase(size_t slot) REQUIRES(mu_);
  // The slot of `a`'s key when `a` is still the arrival that stored it; kNone otherwise.
  size_t LiveSlot(const Arrival& a) const REQUIRES(mu_);

  const size_t max_;
  const size_t max_slots_;
  mutable Mutex mu_;
  size_t mask_ GUARDED_BY(mu_);
  int shift_ GUARDED_BY(mu_);
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  std::deque<Arrival> arrivals_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvek::hmap
