#include "common/util/hmap/bounded_int_set.h"

#include <algorithm>
#include <bit>

namespace tarvek::hmap {
namespace {

constexpr size_t kFirstSlots = 8;

size_t SlotsFor(size_t max) { return std::bit_ceil(std::max<size_t>(2 * max, kFirstSlots)); }

}  // namespace

BoundedIntSet::BoundedIntSet(size_t max)
    : max_(std::max<size_t>(max, 1)),
      max_slots_(SlotsFor(max_)),
      mask_(kFirstSlots - 1),
      shift_(64 - std::countr_zero(kFirstSlots)),
      slots_(kFirstSlots) {}

void BoundedIntSet::GrowForOneMore() {
  const size_t n = mask_ + 1;
  if (2 * (count_ + 1) <= n || n >= max_slots_) return;
  std::vector<Slot> old(2 * n);
  slots_.swap(old);
  mask_ = 2 * n - 1;
  shift_ = 64 - std::countr_zero(2 * n);
  // Each key keeps the number of its Add, so the queue of arrivals stays valid.
  for (const Slot& s : old) {
    if (!s.used) continue;
    size_t i = Home(s.key);
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

size_t BoundedIntSet::Home(int32_t key) const {
  // Fibonacci hashing: the high bits of the product spread keys that differ only low.
  return static_cast<size_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(key)) * 0x9E3779B97F4A7C15ULL) >> shift_);
}

size_t BoundedIntSet::Find(int32_t key) const {
  for (size_t i = Home(key);; i = (i + 1) & mask_) {
    if (!slots_[i].used) return kNone;
    if (slots_[i].key == key) return i;
  }
}

void BoundedIntSet::Erase(size_t slot) {
  // Backward shift: every key of the run after the hole that may sit in it moves back.
  size_t hole = slot;
  for (size_t i = (slot + 1) & mask_; slots_[i].used; i = (i + 1) & mask_) {
    const size_t home = Home(slots_[i].key);
    // The key may fill the hole unless its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole].used = false;
  --count_;
}

size_t BoundedIntSet::LiveSlot(const Arrival& a) const {
  const size_t slot = Find(a.key);
  return slot != kNone && slots_[slot].seq == a.seq ? slot : kNone;
}

bool BoundedIntSet::Add(int32_t key) {
  MutexLock lock(mu_);
  if (Find(key) != kNone) return false;
  while (count_ >= max_ && !arrivals_.empty()) {
    const Arrival first = arrivals_.front();
    arrivals_.pop_front();
    if (const size_t slot = LiveSlot(first); slot != kNone) Erase(slot);
  }
  GrowForOneMore();
  size_t i = Home(key);
  while (slots_[i].used) i = (i + 1) & mask_;
  const uint64_t seq = next_seq_++;
  slots_[i] = Slot{seq, key, true};
  ++count_;
  arrivals_.push_back(Arrival{key, seq});
  if (arrivals_.size() > 2 * max_) {
    // Keys removed since they came in: drop their arrivals, keeping the order of the rest.
    std::erase_if(arrivals_,
                  [this](const Arrival& a) REQUIRES(mu_) { return LiveSlot(a) == kNone; });
  }
  return true;
}

bool BoundedIntSet::Contains(int32_t key) const {
  MutexLock lock(mu_);
  return Find(key) != kNone;
}

void BoundedIntSet::Remove(int32_t key) {
  MutexLock lock(mu_);
  if (const size_t slot = Find(key); slot != kNone) Erase(slot);
}

void BoundedIntSet::Clear() {
  MutexLock lock(mu_);
  for (Slot& s : slots_) s.used = false;
  arrivals_.clear();
  count_ = 0;
}

size_t BoundedIntSet::Size() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace tarvek::hmap
