#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvek::hmap {

// RecentCodesOf: whether a 32-bit code (a text's hash) was met recently, in a direct-mapped table
// of kSlots codes. A slot keeps the last code that mapped to it, so the answer may be a false
// "no" (another code took the slot), never a false "yes". Lock-free; relaxed: a lost update only
// makes one more answer "no".
//
// Uses: a cache in front of costly work admits a text only at its second sighting (SeenBefore),
// as texts that never repeat (literals, ids in paths) would otherwise evict, at every lookup, an
// entry that might have been met again; and a lock-free answer in front of a locked set
// (Holds / Record), for the codes met most.
template <size_t kSlotCount>
class RecentCodesOf {
 public:
  static constexpr size_t kSlots = kSlotCount;

  // Whether `code` was met since it last left its slot; records it either way.
  bool SeenBefore(int32_t code) {
    return Slot(code).exchange(Mark(code), std::memory_order_relaxed) == Mark(code);
  }
  // Whether `code` holds its slot, recording nothing.
  bool Holds(int32_t code) const {
    return Slot(code).load(std::memory_order_relaxed) == Mark(code);
  }
  void Record(int32_t code) { Slot(code).store(Mark(code), std::memory_order_relaxed); }
  void Clear() {
    for (std::atomic<uint64_t>& slot : slots_) slot.store(0, std::memory_order_relaxed);
  }

 private:
  // Bit 32 set: an empty slot (0) holds no code.
  static uint64_t Mark(int32_t code) { return (uint64_t{1} << 32) | static_cast<uint32_t>(code); }
  std::atomic<uint64_t>& Slot(int32_t code) { return slots_[static_cast<uint32_t>(code) % kSlots]; }
  const std::atomic<uint64_t>& Slot(int32_t code) const {
    return slots_[static_cast<uint32_t>(code) % kSlots];
  }

  std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

using RecentCodes = RecentCodesOf<4096>;

}  // namespace tarvek::hmap
