// POID: the key of a calling agent of another project (the caller's project code and object id),
// used by the per-caller-object meters of the counter pack and of the meter tables.
//
// Hash as PKIND (pkind.h): 31 x Oid (sign-extended) + (PCode ^ (PCode >>> 32)) + 961, modulo 2^64.
// Keys are equal when they are both POID with equal PCode and Oid. A key is not changed once it is
// in a map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/util/hmap/linked_key.h"

namespace tarvek::ref {

class POID final : public hmap::LinkedKey {
 public:
  POID() = default;
  POID(int64_t pcode, int32_t oid) : PCode(pcode), Oid(oid) {}

  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  // False for a missing key.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // PCode first, then Oid, as signed numbers: 1, 0 or -1.
  int CompareTo(const POID& other) const;
  int64_t GetPCode() const { return PCode; }
  int32_t GetOid() const { return Oid; }
  // "[ <pcode> , <oid> ]\n"
  std::string ToString() const override;

  int64_t PCode = 0;
  int32_t Oid = 0;
};

inline std::shared_ptr<POID> NewPOID(int64_t pcode, int32_t oid) {
  return std::make_shared<POID>(pcode, oid);
}

}  // namespace tarvek::ref
