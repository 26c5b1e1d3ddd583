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

#include <bit>
#include <cstdint>
#include <cstring>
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
  DataOutputX& WriteDecimal(int64_t v) {
    // The tag and up to 8 value bytes go into the room with two plain stores; only the tag and
    // the value's own bytes count as written.
    if (content_.size() - size_ < 9) Grow(9);
    uint8_t* p = content_.data() + size_;
    const int width = DecimalWidth(v);
    p[0] = static_cast<uint8_t>(width);
    // Left-aligned, so that its first `width` bytes in big-endian order are the value's low ones.
    const uint64_t aligned = __builtin_bswap64(static_cast<uint64_t>(v) << ((64 - 8 * width) & 63));
    std::memcpy(p + 1, &aligned, sizeof aligned);
    size_ += 1 + static_cast<size_t>(width);
    written_ += 1 + width;
    return *this;
  }

  DataOutputX& WriteBlob(ByteView v);
  DataOutputX& WriteText(std::string_view v);
  void WriteTextShortLength(std::string_view v);
  DataOutputX& WriteIntBytes(ByteView v);
  DataOutputX& WriteShortBytes(ByteView v);
  // The bytes alone, no length.
  DataOutputX& WriteBytes(ByteView v);
  // Bytes [start, start + count) of v, no length; a fault when the range leaves v.
  DataOutputX& Write(ByteView v, int start, int count);

  // A Blob written in place: BeginBlob reserves its length prefix and returns where it is;
  // everything written after it, until EndBlob(that place), becomes the Blob's bytes. The bytes
  // equal WriteBlob of the same content, without a second writer and its copy. Blobs may nest.
  size_t BeginBlob();
  void EndBlob(size_t at);
  // Bytes of the content so far (the next write's offset), and a byte put back at `at` (below
  // Length()) for a count known only after the bytes it counts.
  size_t Length() const { return size_; }
  void SetByteAt(size_t at, uint8_t v) { content_[at] = v; }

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
  const Bytes& ToByteArray() const {
    content_.resize(size_);
    return content_;
  }
  // The content written so far, without trimming the writer's room; valid until the next write.
  ByteView View() const { return {content_.data(), size_}; }
  // Empties the writer and its byte count; its storage stays for the next content.
  void Reset() {
    size_ = 0;
    written_ = 0;
  }
  // Hands the content over, leaving the writer empty.
  Bytes Release() {
    content_.resize(size_);
    size_ = 0;
    return std::move(content_);
  }
  // Bytes written since creation, header fields and re-written content included.
  int64_t Size() const { return written_; }

 private:
  // The one way bytes are added: a plain copy into the room after the content (small fixed-size
  // fields stay inline, with no call into the vector).
  void Append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (content_.size() - size_ < n) Grow(n);
    std::memcpy(content_.data() + size_, p, n);
    size_ += n;
    written_ += static_cast<int64_t>(n);
  }
  // Value bytes of the decimal form of v (the tag): 0 for 0, else the fewest bytes whose signed
  // range holds v, with 6 and 7 taken up to 8.
  static int DecimalWidth(int64_t v) {
    if (v == 0) return 0;
    const auto magnitude = static_cast<uint64_t>(v ^ (v >> 63));  // v's bits without the sign
    const int bytes = (std::bit_width(magnitude) + 8) / 8;        // and one bit for the sign
    return bytes > 5 ? 8 : bytes;
  }
  // Room for n more bytes after the content at least, doubling the storage when it is short.
  void Grow(size_t n);
  void WriteFrame(const uint8_t* fields, size_t n);

  // The storage: bytes [0, size_) are the content, the rest is room. ToByteArray trims the room
  // so that the array it hands out is the content alone.
  mutable Bytes content_;
  size_t size_ = 0;
  int64_t written_ = 0;
};

namespace internal {
// The calling thread's spare writer, emptied, or null while a WriteExact of this thread uses it;
// and its return, which frees the storage beyond kMaxSpareBytes.
inline constexpr size_t kMaxSpareBytes = 64 * 1024;
DataOutputX* TakeSpare();
void KeepSpare(DataOutputX* spare);
}  // namespace internal

// What `write` puts into a writer, as an array of its exact size. The writer works in storage
// kept per thread between calls: a record of a few kilobytes costs one allocation of its size
// and one copy, where a new writer would regrow (and copy) at every doubling. Calls may nest.
template <typename F>
Bytes WriteExact(F&& write) {
  DataOutputX* spare = internal::TakeSpare();
  if (spare == nullptr) {
    DataOutputX out;
    std::forward<F>(write)(out);
    return out.Release();
  }
  struct Return {
    DataOutputX* spare;
    ~Return() { internal::KeepSpare(spare); }
  } give_back{spare};
  std::forward<F>(write)(*spare);
  const ByteView content = spare->View();
  return Bytes(content.begin(), content.end());
}

}  // namespace tarvek::io
