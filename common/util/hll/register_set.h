// RegisterSet: Count five-bit registers packed six to a 32-bit word.
//
// Register p lives in bits 5*(p%6) .. 5*(p%6)+4 of word p/6 (bit 0 least significant) and holds
// 0 to 31. Bits 30 and 31 of every word are never used and stay 0. The word count follows
// GetSizeForCount; the words go on the wire unchanged (see hyper_log_log.h), so this layout is
// fixed.
//
// Positions outside 0 .. Count-1 and values above 31 raise a tarvek::Fault. A set is owned by
// one task at a time and does not lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvek::hll {

class RegisterSet {
 public:
  static constexpr int kRegistersPerWord = 6;
  static constexpr int kRegisterBits = 5;
  static constexpr uint32_t kMaxValue = 31;

  // Number of words for `count` registers: 1 when count/6 is 0, count/6 when that is a multiple
  // of 32, else count/6 + 1; never fewer than the words the registers occupy. Faults for a
  // negative count.
  static int32_t GetSizeForCount(int32_t count);

  // All words 0. Faults for a negative count.
  explicit RegisterSet(int32_t count);
  // The given words, which must be exactly GetSizeForCount(count) long with bits 30 and 31 clear;
  // an empty span gives all words 0. Faults otherwise.
  RegisterSet(int32_t count, std::span<const uint32_t> words);

  int32_t Count() const { return count_; }
  int32_t Size() const { return static_cast<int32_t>(words_.size()); }

  // Clears the register's five bits and puts `value` there.
  void Set(int32_t position, uint32_t value);
  uint32_t Get(int32_t position) const;
  // Stores `value` only when it is greater than the register's current value; true when it did.
  bool UpdateIfGreater(int32_t position, uint32_t value);
  // Every register becomes the larger of its own value and the other set's, word by word over
  // this set's words. Faults, changing nothing, when `other` has fewer words.
  void Merge(const RegisterSet& other);

  std::span<uint32_t> Bits() { return words_; }
  std::span<const uint32_t> ReadOnlyBits() const { return words_; }

 private:
  void CheckPosition(int32_t position) const;

  int32_t count_;
  std::vector<uint32_t> words_;
};

}  // namespace tarvek::hll
