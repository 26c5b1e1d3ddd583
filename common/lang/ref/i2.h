// I2: a key of two signed 32-bit numbers: (key hash, service hash) of the two-key statistics
// tables, and (host, port) of an outbound-HTTP record.
//
// Hash, in 32-bit arithmetic that wraps: V2 x 31 + V1 + 961, sign-extended to 64 bits, so (1, 2)
// hashes to 1024 and (0, -1000) to -30039 with the upper 32 bits set. Keys are equal when they
// are both I2 with equal V1 and V2.
// Byte form (ToBytes / ToObject): V1 and V2, 4 bytes big-endian each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/bytes.h"
#include "common/util/hmap/linked_key.h"

namespace tarvek::ref {

class I2 final : public hmap::LinkedKey {
 public:
  I2() = default;
  I2(int32_t v1, int32_t v2) : V1(v1), V2(v2) {}

  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  // False for a missing key.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // V1, then V2, as signed numbers: 1, 0 or -1.
  int CompareTo(const I2& other) const;
  // "[<v1>, <v2>]"
  std::string ToString() const override;

  // 8 bytes.
  Bytes ToBytes() const;
  // Fills the fields from the first 8 bytes of b and returns this key; bytes beyond are ignored.
  // Fewer than 8 bytes raise a fault and leave the key unchanged.
  I2& ToObject(ByteView b);

  int32_t V1 = 0;
  int32_t V2 = 0;
};

inline std::shared_ptr<I2> NewI2(int32_t v1, int32_t v2) { return std::make_shared<I2>(v1, v2); }

}  // namespace tarvek::ref
