/*
 * Turns numbers into byte arrays and back, as the bounds-checked layer over the header's raw loads
 * and stores. The ToBytes functions size a new array themselves and need no check. The readers and
 * in-place writers first pass through At, which checks the whole range before it gives a pointer,
 * so a fault leaves the target untouched.
 */
#include "common/io/byte_conv.h"

#include <bit>
#include <cstring>

#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::io {
namespace {

// Raises a fault unless [pos, pos + width) lies inside an array of `size` bytes.
void CheckRange(size_t size, int pos, size_t width) {
  // The order matters: once pos is known to be within size, the unsigned subtraction cannot wrap.
  // With size 10 and pos 8, a width of 4 fails because 2 < 4; pos equal to size passes only for
  // width 0.
  if (pos < 0 || static_cast<size_t>(pos) > size || size - static_cast<size_t>(pos) < width) {
    throw Fault(Sprintf("byte index out of range: pos=%d, width=%d, len=%d", pos, width, size));
  }
}

const uint8_t* At(ByteView b, int pos, size_t width) {
  CheckRange(b.size(), pos, width);
  return b.data() + pos;
}

uint8_t* At(std::span<uint8_t> b, int pos, size_t width) {
  CheckRange(b.size(), pos, width);
  return b.data() + pos;
}

}  // namespace

Bytes ToBytesBool(bool v) { return Bytes{static_cast<uint8_t>(v ? 1 : 0)}; }

Bytes ToBytesShort(int16_t v) { return ToBytesUShort(static_cast<uint16_t>(v)); }

Bytes ToBytesUShort(uint16_t v) {
  Bytes out(2);
  StoreU16(out.data(), v);
  return out;
}

// Bits 24 to 31 are dropped without a fault, so only -8388608 to 8388607 survive a round trip
// through ToInt3: 0x01020304 is stored as 02 03 04.
Bytes ToBytesInt3(int32_t v) {
  Bytes out(3);
  StoreU24(out.data(), static_cast<uint32_t>(v));
  return out;
}

Bytes ToBytesInt(int32_t v) {
  Bytes out(4);
  StoreU32(out.data(), static_cast<uint32_t>(v));
  return out;
}

Bytes ToBytesLong5(int64_t v) {
  Bytes out(5);
  StoreU40(out.data(), static_cast<uint64_t>(v));
  return out;
}

Bytes ToBytesLong(int64_t v) {
  Bytes out(8);
  StoreU64(out.data(), static_cast<uint64_t>(v));
  return out;
}

// Copies the bits, not the numeric value: 1.0f becomes 3F 80 00 00.
Bytes ToBytesFloat(float v) { return ToBytesInt(std::bit_cast<int32_t>(v)); }

Bytes ToBytesDouble(double v) { return ToBytesLong(std::bit_cast<int64_t>(v)); }

int16_t ToShort(ByteView b, int pos) { return static_cast<int16_t>(LoadU16(At(b, pos, 2))); }

uint16_t ToUShort(ByteView b, int pos) { return LoadU16(At(b, pos, 2)); }

// The sign comes from the top bit of the first byte: FF FF FE reads as -2.
int32_t ToInt3(ByteView b, int pos) { return static_cast<int32_t>(LoadSigned(At(b, pos, 3), 3)); }

int32_t ToInt(ByteView b, int pos) { return static_cast<int32_t>(LoadU32(At(b, pos, 4))); }

uint32_t ToUint(ByteView b, int pos) { return LoadU32(At(b, pos, 4)); }

int64_t ToLong5(ByteView b, int pos) { return LoadSigned(At(b, pos, 5), 5); }

int64_t ToLong(ByteView b, int pos) { return static_cast<int64_t>(LoadU64(At(b, pos, 8))); }

float ToFloat(ByteView b, int pos) { return std::bit_cast<float>(LoadU32(At(b, pos, 4))); }

double ToDouble(ByteView b, int pos) { return std::bit_cast<double>(LoadU64(At(b, pos, 8))); }

int16_t ToShortLittle(ByteView b, int pos) {
  return static_cast<int16_t>(LoadU16Little(At(b, pos, 2)));
}

uint16_t ToUshortLittle(ByteView b, int pos) { return LoadU16Little(At(b, pos, 2)); }

int32_t ToIntLittle(ByteView b, int pos) {
  return static_cast<int32_t>(LoadU32Little(At(b, pos, 4)));
}

uint32_t ToUintLittle(ByteView b, int pos) { return LoadU32Little(At(b, pos, 4)); }

std::span<uint8_t> SetBytesShort(std::span<uint8_t> b, int pos, int16_t v) {
  StoreU16(At(b, pos, 2), static_cast<uint16_t>(v));
  return b;
}

std::span<uint8_t> SetBytesInt3(std::span<uint8_t> b, int pos, int32_t v) {
  StoreU24(At(b, pos, 3), static_cast<uint32_t>(v));
  return b;
}

std::span<uint8_t> SetBytesInt(std::span<uint8_t> b, int pos, int32_t v) {
  StoreU32(At(b, pos, 4), static_cast<uint32_t>(v));
  return b;
}

std::span<uint8_t> SetBytesLong5(std::span<uint8_t> b, int pos, int64_t v) {
  StoreU40(At(b, pos, 5), static_cast<uint64_t>(v));
  return b;
}

std::span<uint8_t> SetBytesLong(std::span<uint8_t> b, int pos, int64_t v) {
  StoreU64(At(b, pos, 8), static_cast<uint64_t>(v));
  return b;
}

std::span<uint8_t> SetBytes(std::span<uint8_t> target, int pos, ByteView src) {
  uint8_t* dst = At(target, pos, src.size());
  // memmove allows src to overlap the target. An empty src is skipped because its pointer may be
  // null, but pos has been checked by then.
  if (!src.empty()) std::memmove(dst, src.data(), src.size());
  return target;
}

}  // namespace tarvek::io
