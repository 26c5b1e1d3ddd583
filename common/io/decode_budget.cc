/*
 * Adds up what decoding costs and refuses the charge that passes a limit. Scopes chain through
 * previous_, so they must end in reverse order of creation. Refuse stores its text before
 * throwing, and later charges throw that text again.
 */
#include "common/io/decode_budget.h"

#include "common/base/format.h"

namespace tarvek::io {

DecodeBudget::Scope::Scope(DecodeBudget& budget) : previous_(current_) { current_ = &budget; }

DecodeBudget::Scope::~Scope() { current_ = previous_; }

DecodeBudget::Nest::Nest() : budget_(current_) {
  if (budget_ == nullptr) return;
  budget_->ThrowIfRefused();
  // Throwing before the increment keeps depth_ right, as a Nest whose constructor threw never runs
  // its destructor.
  if (budget_->depth_ >= budget_->limits_.depth) budget_->Refuse("nesting", budget_->limits_.depth);
  ++budget_->depth_;
}

DecodeBudget::Nest::~Nest() {
  if (budget_ != nullptr) --budget_->depth_;
}

void DecodeBudget::Charge(int64_t elements, int64_t bytes) {
  ThrowIfRefused();
  elements_ += elements;
  bytes_ += bytes;
  if (elements_ > limits_.elements) Refuse("elements", limits_.elements);
  if (bytes_ > limits_.bytes) Refuse("bytes", limits_.bytes);
}

void DecodeBudget::ChargeKey(int64_t chain) {
  ThrowIfRefused();
  // A limit of 8 admits a key joining 7 others and refuses one joining 8.
  if (chain >= limits_.chain) Refuse("hash chain", limits_.chain);
  Charge(1, kKeyBytes);
}

void DecodeBudget::ThrowIfRefused() const {
  if (!refusal_.empty()) throw DecodeRefused(refusal_);
}

void DecodeBudget::Refuse(const char* limit, int64_t value) {
  refusal_ = Sprintf("decoding refused: %s above %d", limit, value);
  throw DecodeRefused(refusal_);
}

}  // namespace tarvek::io
