/*
 * The three-number counterpart of I2, with the same split between hash, equality, order and byte
 * form.
 */
#include "common/lang/ref/i3.h"

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"

namespace tarvek::ref {

uint64_t I3::Hash() const {
  // V1 ends up weighted by 961, V2 by 31 and V3 by 1, unlike I2, where the last field has the
  // larger weight. For (1, 2, 3): 31 + 2 = 33, 33 x 31 + 3 = 1026, and 1026 + 29791 = 30817.
  const int32_t h = WrapAdd(WrapAdd(WrapMul(WrapAdd(WrapMul(V1, 31), V2), 31), V3), 29791);
  return static_cast<uint64_t>(static_cast<int64_t>(h));
}

bool I3::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const I3*>(&other);
  return o != nullptr && o->V2 == V2 && o->V3 == V3 && o->V1 == V1;
}

int I3::CompareTo(const I3& other) const {
  // The first differing field decides, so (1, 9, 9) sorts before (2, 0, 0).
  if (V1 != other.V1) return V1 > other.V1 ? 1 : -1;
  if (V2 != other.V2) return V2 > other.V2 ? 1 : -1;
  if (V3 != other.V3) return V3 > other.V3 ? 1 : -1;
  return 0;
}

std::string I3::ToString() const { return Sprintf("[%d, %d, %d]", V1, V2, V3); }

Bytes I3::ToBytes() const {
  Bytes out(12);
  // (1, 2, 3) is stored as 00 00 00 01 00 00 00 02 00 00 00 03.
  io::StoreU32(out.data(), static_cast<uint32_t>(V1));
  io::StoreU32(out.data() + 4, static_cast<uint32_t>(V2));
  io::StoreU32(out.data() + 8, static_cast<uint32_t>(V3));
  return out;
}

I3& I3::ToObject(ByteView b) {
  if (b.size() < 12) throw Fault(Sprintf("I3 needs 12 bytes, got %d", b.size()));
  V1 = static_cast<int32_t>(io::LoadU32(b.data()));
  V2 = static_cast<int32_t>(io::LoadU32(b.data() + 4));
  V3 = static_cast<int32_t>(io::LoadU32(b.data() + 8));
  return *this;
}

}  // namespace tarvek::ref
