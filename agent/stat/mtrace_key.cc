/*
 * Gives the five-field caller key its copying, hashing, comparison and printed form. Copies carry
 * the cached hash along with the fields, so a copy of a hashed key need not compute it again. Hash
 * and Equals read the same five fields, so equal keys hash alike while the fields stay unchanged
 * after the first Hash.
 */
#include "agent/stat/mtrace_key.h"

#include "common/base/arith.h"
#include "common/base/format.h"

namespace tarvek::agent::stat {

// Written out because std::atomic cannot be copied; the base is built afresh, not copied from
// other.
MtraceKEY::MtraceKEY(const MtraceKEY& other)
    : hmap::LinkedKey(),
      CallerPcode(other.CallerPcode),
      CallerOkind(other.CallerOkind),
      CallerSpec(other.CallerSpec),
      CallerUrl(other.CallerUrl),
      Url(other.Url),
      hash_(other.hash_.load(std::memory_order_relaxed)) {}

MtraceKEY& MtraceKEY::operator=(const MtraceKEY& other) {
  CallerPcode = other.CallerPcode;
  CallerOkind = other.CallerOkind;
  CallerSpec = other.CallerSpec;
  CallerUrl = other.CallerUrl;
  Url = other.Url;
  hash_.store(other.hash_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

uint64_t MtraceKEY::Hash() const {
  int32_t h = hash_.load(std::memory_order_relaxed);
  // Threads that both find 0 compute the same value from the same fields, so relaxed order is
  // enough.
  if (h == 0) {
    const auto pcode = static_cast<uint64_t>(CallerPcode);
    // Folds both halves into 32 bits: 4294967301 (high 1, low 5) gives 4, and -1 gives 0.
    h = static_cast<int32_t>(static_cast<uint32_t>(pcode ^ (pcode >> 32)));
    h = WrapAdd(WrapMul(h, 31), CallerOkind);
    h = WrapAdd(WrapMul(h, 31), CallerSpec);
    h = WrapAdd(WrapMul(h, 31), CallerUrl);
    h = WrapAdd(WrapMul(h, 31), Url);
    h = WrapAdd(h, 28629151);
    hash_.store(h, std::memory_order_relaxed);
  }
  return static_cast<uint64_t>(static_cast<int64_t>(h));
}

bool MtraceKEY::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const MtraceKEY*>(&other);
  return o != nullptr && o->CallerPcode == CallerPcode && o->CallerOkind == CallerOkind &&
         o->CallerSpec == CallerSpec && o->CallerUrl == CallerUrl && o->Url == Url;
}

std::string MtraceKEY::ToString() const {
  return Sprintf("[%d, %d, %d, %d, %d]", CallerPcode, CallerOkind, CallerSpec, CallerUrl, Url);
}

}  // namespace tarvek::agent::stat
