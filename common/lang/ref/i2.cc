/*
 * A two-number key for hash maps: hash and equality use both fields, CompareTo gives a total
 * order, and the byte form restores the same key.
 */
#include "common/lang/ref/i2.h"

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"

namespace tarvek::ref {

uint64_t I2::Hash() const {
  // Only V2 is multiplied, so swapped fields usually hash apart: (1, 2) gives 62 + 1 + 961 = 1024,
  // (2, 1) gives 994.
  const int32_t h = WrapAdd(WrapAdd(WrapMul(V2, 31), V1), 961);
  return static_cast<uint64_t>(static_cast<int64_t>(h));
}

bool I2::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const I2*>(&other);
  return o != nullptr && o->V2 == V2 && o->V1 == V1;
}

int I2::CompareTo(const I2& other) const {
  // Compared rather than subtracted, since a difference such as 2147483647 - (-1) does not fit in
  // 32 bits.
  if (V1 != other.V1) return V1 > other.V1 ? 1 : -1;
  if (V2 != other.V2) return V2 > other.V2 ? 1 : -1;
  return 0;
}

std::string I2::ToString() const { return Sprintf("[%d, %d]", V1, V2); }

Bytes I2::ToBytes() const {
  Bytes out(8);
  io::StoreU32(out.data(), static_cast<uint32_t>(V1));
  io::StoreU32(out.data() + 4, static_cast<uint32_t>(V2));
  return out;
}

I2& I2::ToObject(ByteView b) {
  if (b.size() < 8) throw Fault(Sprintf("I2 needs 8 bytes, got %d", b.size()));
  V1 = static_cast<int32_t>(io::LoadU32(b.data()));
  V2 = static_cast<int32_t>(io::LoadU32(b.data() + 4));
  return *this;
}

}  // namespace tarvek::ref
