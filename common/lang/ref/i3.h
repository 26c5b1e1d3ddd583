// I3: a key of three signed 32-bit numbers: (URL, host, port) of an outbound-HTTP record.
//
// Hash, in 32-bit arithmetic that wraps: (V1 x 31 + V2) x 31 + V3 + 29791, sign-extended to 64
// bits, so (1, 2, 3) hashes to 30817. Keys are equal when they are both I3 with equal V1, V2, V3.
// Byte form (ToBytes / ToObject): V1, V2 and V3, 4 bytes big-endian each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/bytes.h"
#include "common/util/hmap/linked_key.h"

namespace tarvek::ref {

class I3 final : public hmap::LinkedKey {
 public:
  I3() = default;
  I3(int32_t v1, int32_t v2, int32_t v3) : V1(v1), V2(v2), V3(v3) {}

  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  // False for a missing key.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // V1, then V2, then V3, as signed numbers: 1, 0 or -1.
  int CompareTo(const I3& other) const;
  // "[<v1>, <v2>, <v3>]"
  std::string ToString() const override;

  // 12 bytes.
  Bytes ToBytes() const;
  // Fills the fields from the first 12 bytes of b and returns this key; bytes beyond are ignored.
  // Fewer than 12 bytes raise a fault and leave the key unchanged.
  I3& ToObject(ByteView b);

  int32_t V1 = 0;
  int32_t V2 = 0;
  int32_t V3 = 0;
};

inline std::shared_ptr<I3> NewI3(int32_t v1, int32_t v2, int32_t v3) {
  return std::make_shared<I3>(v1, v2, v3);
}

}  // namespace tarvek::ref
