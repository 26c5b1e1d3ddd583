// PKIND: the key of a caller group (the caller's project code and kind hash), used by the
// per-group meters of the counter pack and of the meter tables.
//
// Hash, in unsigned 64-bit arithmetic: 31 x OKind (sign-extended) + (PCode ^ (PCode >>> 32)) + 961,
// the same formula as POID, so PKIND(1, 2) and POID(1, 2) both hash to 1024. Keys are equal when
// they are both PKIND with equal PCode and OKind. A key is not changed once it is in a map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/util/hmap/linked_key.h"

namespace tarvek::ref {

class PKIND final : public hmap::LinkedKey {
 public:
  PKIND() = default;
  PKIND(int64_t pcode, int32_t okind) : PCode(pcode), OKind(okind) {}

  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  // False for a missing key.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // PCode first, then OKind, as signed numbers: 1, 0 or -1.
  int CompareTo(const PKIND& other) const;
  int64_t GetPCode() const { return PCode; }
  // The kind hash (named like POID's object id).
  int32_t GetOid() const { return OKind; }
  // "[ <pcode> , <okind> ]\n"
  std::string ToString() const override;

  int64_t PCode = 0;
  int32_t OKind = 0;
};

inline std::shared_ptr<PKIND> NewPKIND(int64_t pcode, int32_t okind) {
  return std::make_shared<PKIND>(pcode, okind);
}

// The hash shared by PKIND and POID.
uint64_t PCodeKeyHash(int64_t pcode, int32_t second);

}  // namespace tarvek::ref
