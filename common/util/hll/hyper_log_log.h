// HyperLogLog: a distinct-count estimator over 2^log2m five-bit registers (see register_set.h).
//
// Byte form (GetBytes), big-endian through DataOutputX:
//   log2m       int32
//   word count  int32   RegisterSet::Size (171 for log2m 10)
//   words       uint32 each, word count times, in index order
// so log2m 10 gives 692 bytes. The realtime-user pack carries these bytes to the collector,
// which merges and counts them; the layout and the register update rule are fixed.
//
// An offer hashes the value to 32 bits; the top log2m bits pick the register, and the register
// keeps the largest rank seen (leading zeros of the remaining bits plus one, at most 31).
// An estimator is owned by one task at a time and does not lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "common/base/bytes.h"
#include "common/util/hll/register_set.h"

namespace tarvek::hll {

class HyperLogLog {
 public:
  static constexpr uint32_t kMaxLog2m = 30;

  // The bias constant times m^2 for m = 2^log2m.
  static double GetAlphaMM(uint32_t log2m);

  bool Offer(uint32_t v);
  bool OfferLong(uint64_t v);
  // The register update for a ready hash; true when a register grew.
  bool OfferHashed(uint32_t hash);
  // The same update with a 64-bit hash: the top log2m of its 64 bits pick the register.
  bool OfferHashedLong(uint64_t hash);

  uint64_t Cardinality() const;
  // Register bytes: RegisterSet::Size * 4.
  int32_t Sizeof() const { return registers_.Size() * 4; }
  Bytes GetBytes() const;

  // Every register becomes the larger of its own value and `other`'s. Faults with
  // "AddAll Cannot merge estimators of different sizes", changing nothing, when the two
  // Sizeof differ.
  void AddAll(const HyperLogLog& other);
  // A new estimator holding the register-wise maximum of this one and every other; this one and
  // the others are unchanged. AddAll's fault passes through.
  template <std::same_as<HyperLogLog>... Others>
  HyperLogLog Merge(const Others&... others) const {
    HyperLogLog merged(log2m_, RegisterSet(registers_.Count()));
    merged.AddAll(*this);
    (merged.AddAll(others), ...);
    return merged;
  }

  uint32_t Log2m() const { return log2m_; }
  const RegisterSet& Registers() const { return registers_; }

 private:
  friend std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers);

  HyperLogLog(uint32_t log2m, RegisterSet registers);

  RegisterSet registers_;
  uint32_t log2m_;
  double alpha_mm_;
};

// An estimator over `registers`, which it takes over. Absent when log2m is above 30 or the set
// does not hold exactly 2^log2m registers.
std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers);
// An estimator over a new zeroed set of 2^log2m registers; absent when log2m is above 30.
std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t log2m);
// NewHyperLogLogInt(10): 1024 registers.
HyperLogLog NewHyperLogLogDefault();

// Reads an estimator back from exactly the bytes of GetBytes. Raises a tarvek::Fault, before
// allocating the registers, when the bytes are not one whole estimator: fewer than 8 bytes,
// log2m outside 0..30, a word count other than the one for 2^log2m registers, a length other
// than 8 + 4 * word count, or a word with bit 30 or 31 set.
HyperLogLog NewHyperLogLogFromBytes(ByteView bytes);

}  // namespace tarvek::hll
