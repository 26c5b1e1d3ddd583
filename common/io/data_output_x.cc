/*
 * Appends numbers, byte runs and arrays to one growable buffer. Fixed-width numbers are laid out
 * in a small stack array and then added by Append, which calls Grow when the room after the
 * content runs out; size_ marks the content's end and written_ is the running total. EndBlob and
 * WriteFrame go back over content already written to put a length in front of it. One writer per
 * thread is lent to WriteExact by TakeSpare and returned by KeepSpare.
 */
#include "common/io/data_output_x.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"

namespace tarvek::io {
namespace {

// Most writers produce small records; this covers them without a regrowth.
constexpr size_t kInitialCapacity = 256;

constexpr size_t kMaxShortLength = 65535;
constexpr size_t kMaxArrayCount = 32767;

}  // namespace

DataOutputX::DataOutputX() { content_.resize(kInitialCapacity); }

// size_ can read content_ after the move because content_ is declared, and so initialised, first.
// written_ stays 0: Size() leaves out the bytes that came with the buffer, while Length() includes
// them.
DataOutputX::DataOutputX(Bytes buffer) : content_(std::move(buffer)), size_(content_.size()) {
  content_.resize(size_ + kInitialCapacity);
}

// The room is real, zero-filled elements, since Append copies straight into it. With 256 bytes
// written in 256 of storage, a 4-byte write gives 256 + 4 + 256 = 516.
void DataOutputX::Grow(size_t n) {
  // The room grows with what this writer has written, not with the storage: a writer that
  // appends to a large buffer zero-fills room in proportion to its own bytes (the vector still
  // reallocates geometrically).
  content_.resize(size_ + n + std::max(kInitialCapacity, static_cast<size_t>(written_)));
}

DataOutputX& DataOutputX::WriteByte(uint8_t v) {
  Append(&v, 1);
  return *this;
}

DataOutputX& DataOutputX::WriteBool(bool v) { return WriteByte(v ? 1 : 0); }

DataOutputX& DataOutputX::WriteShort(int16_t v) { return WriteUShort(static_cast<uint16_t>(v)); }

DataOutputX& DataOutputX::WriteUShort(uint16_t v) {
  uint8_t b[2];
  StoreU16(b, v);
  Append(b, sizeof b);
  return *this;
}

DataOutputX& DataOutputX::WriteInt3(int32_t v) {
  uint8_t b[3];
  StoreU24(b, static_cast<uint32_t>(v));
  Append(b, sizeof b);
  return *this;
}

DataOutputX& DataOutputX::WriteInt(int32_t v) {
  uint8_t b[4];
  StoreU32(b, static_cast<uint32_t>(v));
  Append(b, sizeof b);
  return *this;
}

DataOutputX& DataOutputX::WriteLong5(int64_t v) {
  uint8_t b[5];
  StoreU40(b, static_cast<uint64_t>(v));
  Append(b, sizeof b);
  return *this;
}

DataOutputX& DataOutputX::WriteLong(int64_t v) {
  uint8_t b[8];
  StoreU64(b, static_cast<uint64_t>(v));
  Append(b, sizeof b);
  return *this;
}

DataOutputX& DataOutputX::WriteFloat(float v) { return WriteInt(std::bit_cast<int32_t>(v)); }

DataOutputX& DataOutputX::WriteDouble(double v) { return WriteLong(std::bit_cast<int64_t>(v)); }

namespace {

// The Blob length prefix of n bytes into b; its size.
size_t BlobPrefix(uint8_t* b, size_t n) {
  // First bytes 254 and 255 announce a wider length, so 253 is the longest that fits in one byte.
  // A length of 300 gives 255, 1, 44.
  if (n <= 253) {
    b[0] = static_cast<uint8_t>(n);
    return 1;
  }
  if (n <= 65535) {
    b[0] = 255;
    StoreU16(b + 1, static_cast<uint16_t>(n));
    return 3;
  }
  b[0] = 254;
  StoreU32(b + 1, static_cast<uint32_t>(n));
  return 5;
}

}  // namespace

DataOutputX& DataOutputX::WriteBlob(ByteView v) {
  uint8_t b[5];
  Append(b, BlobPrefix(b, v.size()));
  Append(v.data(), v.size());
  return *this;
}

size_t DataOutputX::BeginBlob() {
  const size_t at = size_;
  WriteByte(0);
  return at;
}

// Nested Blobs must be ended innermost first, since the outer length counts the inner prefix at
// its final width. With at = 10 and 300 bytes after the reserved one, size_ is 311, the prefix
// takes 3 bytes, the content moves from 11 to 13 and size_ becomes 313. Offsets taken inside the
// Blob before this call are then 2 too low.
void DataOutputX::EndBlob(size_t at) {
  const size_t n = size_ - at - 1;
  uint8_t b[5];
  const size_t prefix = BlobPrefix(b, n);
  // A long Blob's prefix is wider than the byte reserved for it: the content moves up.
  if (prefix > 1) {
    const size_t extra = prefix - 1;
    if (content_.size() - size_ < extra) Grow(extra);
    std::memmove(content_.data() + at + prefix, content_.data() + at + 1, n);
    size_ += extra;
    written_ += static_cast<int64_t>(extra);
  }
  std::memcpy(content_.data() + at, b, prefix);
}

DataOutputX& DataOutputX::WriteText(std::string_view v) { return WriteBlob(AsBytes(v)); }

void DataOutputX::WriteTextShortLength(std::string_view v) { WriteShortBytes(AsBytes(v)); }

DataOutputX& DataOutputX::WriteIntBytes(ByteView v) {
  WriteInt(static_cast<int32_t>(v.size()));
  Append(v.data(), v.size());
  return *this;
}

DataOutputX& DataOutputX::WriteShortBytes(ByteView v) {
  // Cut before the cast: 70000 bytes are written as 65535, where the cast alone would announce
  // 4464.
  const size_t n = std::min(v.size(), kMaxShortLength);
  WriteUShort(static_cast<uint16_t>(n));
  Append(v.data(), n);
  return *this;
}

DataOutputX& DataOutputX::WriteBytes(ByteView v) {
  Append(v.data(), v.size());
  return *this;
}

DataOutputX& DataOutputX::Write(ByteView v, int start, int count) {
  // The sign tests come before the casts, and start is checked against the size before the
  // subtraction, which could otherwise wrap. For 10 bytes, start 8 with count 3 fails as 2 < 3;
  // start 10 with count 0 passes and writes nothing.
  if (start < 0 || count < 0 || static_cast<size_t>(start) > v.size() ||
      v.size() - static_cast<size_t>(start) < static_cast<size_t>(count)) {
    throw Fault(
        Sprintf("write range out of bounds: start=%d, count=%d, len=%d", start, count, v.size()));
  }
  Append(v.data() + start, static_cast<size_t>(count));
  return *this;
}

namespace {

// Writes the 16-bit count and then each of the first `count` elements by `write_one`.
template <typename T, typename F>
void WriteArray(DataOutputX& out, std::span<const T> v, F write_one) {
  const size_t n = std::min(v.size(), kMaxArrayCount);
  out.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) write_one(out, v[i]);
}

}  // namespace

void DataOutputX::WriteShortArray(std::span<const int16_t> v) {
  WriteArray(*this, v, [](DataOutputX& o, int16_t x) { o.WriteShort(x); });
}

void DataOutputX::WriteIntArray(std::span<const int32_t> v) {
  WriteArray(*this, v, [](DataOutputX& o, int32_t x) { o.WriteInt(x); });
}

void DataOutputX::WriteLongArray(std::span<const int64_t> v) {
  WriteArray(*this, v, [](DataOutputX& o, int64_t x) { o.WriteLong(x); });
}

void DataOutputX::WriteFloatArray(std::span<const float> v) {
  WriteArray(*this, v, [](DataOutputX& o, float x) { o.WriteFloat(x); });
}

void DataOutputX::WriteDoubleArray(std::span<const double> v) {
  WriteArray(*this, v, [](DataOutputX& o, double x) { o.WriteDouble(x); });
}

void DataOutputX::WriteTextArray(std::span<const std::string> v) {
  WriteArray(*this, v, [](DataOutputX& o, const std::string& x) { o.WriteText(x); });
}

// The new storage is sized for the whole frame, so neither append has to grow it. Release leaves
// written_ alone, so Size() counts the former content twice: 100 bytes framed with 18 field bytes
// give Length() 122 and Size() 222.
void DataOutputX::WriteFrame(const uint8_t* fields, size_t n) {
  Bytes former = Release();
  content_ = Bytes(n + 4 + former.size());
  Append(fields, n);
  WriteIntBytes(former);
}

void DataOutputX::WriteHeader(uint8_t a, uint8_t b, int64_t c, int64_t d) {
  uint8_t f[18];
  f[0] = a;
  f[1] = b;
  StoreU64(f + 2, static_cast<uint64_t>(c));
  StoreU64(f + 10, static_cast<uint64_t>(d));
  WriteFrame(f, sizeof f);
}

void DataOutputX::WriteOneWayHeader(uint8_t a, uint8_t b, int64_t c, int64_t d) {
  WriteHeader(a, b, c, d);
}

void DataOutputX::WriteSecureHeader(uint8_t a, uint8_t b, int64_t c, int32_t d, int32_t e) {
  uint8_t f[18];
  f[0] = a;
  f[1] = b;
  StoreU64(f + 2, static_cast<uint64_t>(c));
  StoreU32(f + 10, static_cast<uint32_t>(d));
  StoreU32(f + 14, static_cast<uint32_t>(e));
  WriteFrame(f, sizeof f);
}

namespace internal {
namespace {
// busy is set while a WriteExact runs, so that a nested one gets null from TakeSpare and uses a
// writer of its own instead of emptying the outer one's content.
struct Spare {
  DataOutputX out;
  bool busy = false;
};
thread_local Spare spare;
}  // namespace

DataOutputX* TakeSpare() {
  if (spare.busy) return nullptr;
  spare.busy = true;
  spare.out.Reset();
  return &spare.out;
}

void KeepSpare(DataOutputX* out) {
  // The storage grew to about the content's size: a large content's goes.
  if (out->Length() > kMaxSpareBytes) *out = DataOutputX();
  spare.busy = false;
}

}  // namespace internal

}  // namespace tarvek::io
