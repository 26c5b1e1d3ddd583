// DecodeBudget: what decoding one input from a peer that is not trusted (a pack from the
// collector) may cost, and what it has cost so far.
//
// While a DecodeBudget::Scope is active on a thread, the decoders on that thread charge the
// budget as they go:
//   elements  one for each value, array element, key stored in a hashed table and pack made;
//   bytes     an estimate of the memory the decoded objects hold: what a DataInputX made in the
//             scope allocates (kReadBytes and the length of every text, blob or byte run, the
//             in-memory size of array elements), and the fixed size of every element by its kind
//             (kKeyBytes here; values and packs name theirs; a decoder that makes records of its
//             own outside a hashed table charges them with ChargeDecoded);
//   depth     packs and values open inside one another (Nest);
//   chain     the keys already in the bucket chain that a new key joins (ChargeKey): keys chosen
//             to collide make every later key walk the whole chain, so a long chain is refused.
// The first charge beyond a limit raises DecodeRefused, a Fault naming the limit; the budget then
// stays refused, so a decoder that catches faults and goes on is refused again at its next
// charge, and the caller asks Refused() at the end. Without a scope nothing is charged.
//
// A budget and its scopes belong to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/fault.h"

namespace tarvek::io {

// Every run a budgeted reader allocates, besides its length (the object that holds it).
inline constexpr int64_t kReadBytes = 16;
// A key stored in a hashed table: its record, its share of the bucket heads and a small value
// object of its own (a meter).
inline constexpr int64_t kKeyBytes = 256;

struct DecodeLimits {
  int64_t elements = 0;
  int64_t bytes = 0;
  int64_t depth = 0;
  int64_t chain = 0;
};

// The fault of a charge beyond a limit: "decoding refused: <limit> above <n>".
class DecodeRefused : public Fault {
 public:
  using Fault::Fault;
};

class DecodeBudget {
 public:
  explicit DecodeBudget(DecodeLimits limits) : limits_(limits) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Makes `budget` the one charged on this thread while the scope lives (the one before it comes
  // back after).
  class Scope {
   public:
    explicit Scope(DecodeBudget& budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DecodeBudget* previous_;
  };

  // One level of nesting of the budget active on this thread, if any, while it lives.
  class Nest {
   public:
    Nest();
    ~Nest();
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    DecodeBudget* budget_;
  };

  // The budget active on this thread; null outside every scope. (Inline: every reader asks.)
  static DecodeBudget* Current() { return current_; }

  // Adds to what was used; raises DecodeRefused when either goes beyond its limit.
  void Charge(int64_t elements, int64_t bytes);
  // A key about to be stored in a hashed table whose bucket chain holds `chain` keys already.
  void ChargeKey(int64_t chain);
  // Raises the refusal again when the budget was refused.
  void ThrowIfRefused() const;

  bool Refused() const { return !refusal_.empty(); }
  const DecodeLimits& limits() const { return limits_; }
  int64_t elements() const { return elements_; }
  int64_t bytes() const { return bytes_; }

 private:
  [[noreturn]] void Refuse(const char* limit, int64_t value);

  static inline thread_local DecodeBudget* current_ = nullptr;
  const DecodeLimits limits_;
  int64_t elements_ = 0;
  int64_t bytes_ = 0;
  int64_t depth_ = 0;
  std::string refusal_;  // the text of the first refusal
};

// Charges the budget active on this thread, if any.
inline void ChargeDecoded(int64_t elements, int64_t bytes) {
  if (DecodeBudget* budget = DecodeBudget::Current()) budget->Charge(elements, bytes);
}

}  // namespace tarvek::io
