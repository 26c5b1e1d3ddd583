/*
 * A map key of a project code and an object id, which takes its hash from PCodeKeyHash and
 * compares by value.
 */
#include "common/lang/ref/poid.h"

#include "common/base/format.h"
#include "common/lang/ref/pkind.h"

namespace tarvek::ref {

uint64_t POID::Hash() const { return PCodeKeyHash(PCode, Oid); }

bool POID::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  // A PKIND holding the same numbers has the same hash but fails this cast, so the two never
  // match.
  const auto* o = dynamic_cast<const POID*>(&other);
  return o != nullptr && o->Oid == Oid && o->PCode == PCode;
}

int POID::CompareTo(const POID& other) const {
  if (PCode != other.PCode) return PCode > other.PCode ? 1 : -1;
  if (Oid != other.Oid) return Oid > other.Oid ? 1 : -1;
  return 0;
}

std::string POID::ToString() const { return Sprintf("[ %d , %d ]\n", PCode, Oid); }

}  // namespace tarvek::ref
