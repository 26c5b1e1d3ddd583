/*
 * A map key of a project code and a kind hash, together with the hash formula that POID also
 * calls, so a change to it affects both key types.
 */
#include "common/lang/ref/pkind.h"

#include "common/base/format.h"

namespace tarvek::ref {

uint64_t PCodeKeyHash(int64_t pcode, int32_t second) {
  const uint64_t p = static_cast<uint64_t>(pcode);
  // The shift folds the upper half of the project code into the lower. A negative second is
  // sign-extended: (1, -1) gives -31 + 1 + 961 = 931.
  return 31u * static_cast<uint64_t>(static_cast<int64_t>(second)) + (p ^ (p >> 32)) + 961u;
}

uint64_t PKIND::Hash() const { return PCodeKeyHash(PCode, OKind); }

bool PKIND::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const PKIND*>(&other);
  return o != nullptr && o->OKind == OKind && o->PCode == PCode;
}

int PKIND::CompareTo(const PKIND& other) const {
  if (PCode != other.PCode) return PCode > other.PCode ? 1 : -1;
  if (OKind != other.OKind) return OKind > other.OKind ? 1 : -1;
  return 0;
}

std::string PKIND::ToString() const { return Sprintf("[ %d , %d ]\n", PCode, OKind); }

}  // namespace tarvek::ref
