// Conversions between numbers and byte arrays.
//
// Every multi-byte form is big-endian (most significant byte first) unless the name ends in
// Little. Widths: Short 2, Int3 3 (the low 24 bits; read back sign-extended from bit 23), Int 4,
// Long5 5 (the low 40 bits; read back sign-extended from bit 39), Long 8; Float and Double are
// the IEEE-754 bit patterns in 4 and 8 bytes.
//
// ToBytes* return a new array. To*(bytes, pos) decode the value that starts at the byte index
// pos; SetBytes*(bytes, pos, value) write into the caller's array at pos and return it. Both
// raise a tarvek::Fault when the array does not hold the bytes from pos on.
//
// The Load*/Store* family below is the unchecked core shared with the writer and reader: the
// caller guarantees that the bytes are there.
#pragma once

#include <cstdint>
#include <span>

#include "common/base/bytes.h"

namespace tarvek::io {

// ---- Unchecked big-endian access on raw pointers.

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadU24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint32_t LoadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t LoadU40(const uint8_t* p) { return (uint64_t{p[0]} << 32) | LoadU32(p + 1); }
inline uint64_t LoadU64(const uint8_t* p) { return (uint64_t{LoadU32(p)} << 32) | LoadU32(p + 4); }
// The low `width` (0 to 8) bytes of a big-endian two's-complement value, sign-extended from the
// top bit of its first byte; width 0 gives 0.
inline int64_t LoadSigned(const uint8_t* p, int width) {
  if (width == 0) return 0;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  const int shift = 64 - 8 * width;
  // Left-align, then arithmetic shift right to spread the sign bit.
  return static_cast<int64_t>(v << shift) >> shift;
}

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreU40(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v >> 32);
  StoreU32(p + 1, static_cast<uint32_t>(v));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v >> 32));
  StoreU32(p + 4, static_cast<uint32_t>(v));
}
// The low `width` (0 to 8) bytes of v, big-endian.
inline void StoreWidth(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline uint16_t LoadU16Little(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadU32Little(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ---- Numbers to new arrays.

Bytes ToBytesBool(bool v);
Bytes ToBytesShort(int16_t v);
Bytes ToBytesUShort(uint16_t v);
Bytes ToBytesInt3(int32_t v);
Bytes ToBytesInt(int32_t v);
Bytes ToBytesLong5(int64_t v);
Bytes ToBytesLong(int64_t v);
Bytes ToBytesFloat(float v);
Bytes ToBytesDouble(double v);

// ---- Values at a byte index; a fault when the bytes are not all there.

int16_t ToShort(ByteView b, int pos);
uint16_t ToUShort(ByteView b, int pos);
int32_t ToInt3(ByteView b, int pos);
int32_t ToInt(ByteView b, int pos);
uint32_t ToUint(ByteView b, int pos);
int64_t ToLong5(ByteView b, int pos);
int64_t ToLong(ByteView b, int pos);
float ToFloat(ByteView b, int pos);
double ToDouble(ByteView b, int pos);
int16_t ToShortLittle(ByteView b, int pos);
uint16_t ToUshortLittle(ByteView b, int pos);
int32_t ToIntLittle(ByteView b, int pos);
uint32_t ToUintLittle(ByteView b, int pos);

// ---- Values written into the caller's array at a byte index; a fault when they do not fit.
// The target is returned so that calls can be nested.

std::span<uint8_t> SetBytesShort(std::span<uint8_t> b, int pos, int16_t v);
std::span<uint8_t> SetBytesInt3(std::span<uint8_t> b, int pos, int32_t v);
std::span<uint8_t> SetBytesInt(std::span<uint8_t> b, int pos, int32_t v);
std::span<uint8_t> SetBytesLong5(std::span<uint8_t> b, int pos, int64_t v);
std::span<uint8_t> SetBytesLong(std::span<uint8_t> b, int pos, int64_t v);
// Copies all of src into target at pos.
std::span<uint8_t> SetBytes(std::span<uint8_t> target, int pos, ByteView src);

}  // namespace tarvek::io
