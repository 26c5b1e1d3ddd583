// DataOutputX: the agent's binary writer. Everything is appended to one growable byte array.
//
// Wire forms (numbers big-endian, two's complement):
//   Byte 1, Bool 1 (1 or 0), Short/UShort 2, Int3 3 (low 24 bits), Int 4, Long5 5 (low 40 bits),
//   Long 8, Float 4 and Double 8 (IEEE-754 bit patterns).
//   Decimal: a tag byte n, then the value in n bytes: 0 for the value 0 (no value bytes), else the
//     smallest of 1, 2, 3, 4, 5 whose signed range holds the value, else 8.
//   Blob: empty -> 0; length 1..253 -> the length byte; 254..65535 -> 255 and a 16-bit length;
//     65536 and more -> 254 and a 32-bit length; then the bytes. Text: the Blob of its bytes.
//   TextShortLength, ShortBytes: 16-bit length, then the bytes. IntBytes: 32-bit length, bytes.
//   Arrays: 16-bit element count, then each element in its own form (Text for texts).
//   Headers: the content is replaced by the fixed header fields followed by the former content
//     in IntBytes form, making one frame.
// An absent array writes the same bytes as an empty one, so the writers take views.
//
// The 16-bit counts hold at most 65535 bytes (ShortBytes, TextShortLength) and 32767 elements
// (arrays, read back as a signed count); longer input is cut to that many, so the output always
// reads back.
//
// A writer is owned by its creator and used by one task at a time; it never fails, except
// Write with a range outside its source. Writers return the writer for chaining where noted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/bytes.h"

namespace tarvek::io {

class DataOutputX {
 public:
  DataOutputX();
  // Writes after the content of `buffer`, whose storage it takes over (a caller that reuses one
  // buffer for many records allocates nothing once it is large enough).
  explicit DataOutputX(Bytes buffer);

  DataOutputX& WriteByte(uint8_t v);
  DataOutputX& WriteBool(bool v);
  DataOutputX& WriteShort(int16_t v);
  DataOutputX& WriteUShort(uint16_t v);
  DataOutputX& WriteInt3(int32_t v);
  DataOutputX& WriteInt(int32_t v);
  DataOutputX& WriteLong5(int64_t v);
  DataOutputX& WriteLong(int64_t v);
  DataOutputX& WriteFloat(float v);
  DataOutputX& WriteDouble(double v);
  DataOutputX& WriteDecimal(int64_t v);

  DataOutputX& WriteBlob(ByteView v);
  DataOutputX& WriteText(std::string_view v);
  void WriteTextShortLength(std::string_view v);
  DataOutputX& WriteIntBytes(ByteView v);
  DataOutputX& WriteShortBytes(ByteView v);
  // The bytes alone, no length.
  DataOutputX& WriteBytes(ByteView v);
  // Bytes [start, start + count) of v, no length; a fault when the range leaves v.
  DataOutputX& Write(ByteView v, int start, int count);

  void WriteShortArray(std::span<const int16_t> v);
  void WriteIntArray(std::span<const int32_t> v);
  void WriteLongArray(std::span<const int64_t> v);
  void WriteFloatArray(std::span<const float> v);
  void WriteDoubleArray(std::span<const double> v);
  void WriteTextArray(std::span<const std::string> v);

  // a, b, c (8 bytes), d (8 bytes), then the former content as IntBytes.
  void WriteHeader(uint8_t a, uint8_t b, int64_t c, int64_t d);
  void WriteOneWayHeader(uint8_t a, uint8_t b, int64_t c, int64_t d);
  // a, b, c (8 bytes), d (4 bytes), e (4 bytes), then the former content as IntBytes.
  void WriteSecureHeader(uint8_t a, uint8_t b, int64_t c, int32_t d, int32_t e);

  // The content written so far; valid until the next write.
  const Bytes& ToByteArray() const { return content_; }
  // Hands the content over, leaving the writer empty.
  Bytes Release() { return std::move(content_); }
  // Bytes written since creation, header fields and re-written content included.
  int64_t Size() const { return written_; }

 private:
  void Append(const uint8_t* p, size_t n);
  void WriteFrame(const uint8_t* fields, size_t n);

  Bytes content_;
  int64_t written_ = 0;
};

}  // namespace tarvek::io
