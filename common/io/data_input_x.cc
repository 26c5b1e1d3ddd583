/*
 * Decodes numbers, length-prefixed texts and blobs, and counted arrays from either a buffer in
 * memory or a Connection; a non-null conn_ selects the second. Fixed-width values go through Take
 * and variable-length ones mostly through ReadRaw, with the public readers adding byte order,
 * length prefix or count. pos_ counts bytes really consumed from the buffer, while offset_
 * advances by the size asked for, so the two part after a short read. A Fault does not rewind what
 * was already read.
 */
#include "common/io/data_input_x.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/byte_conv.h"

namespace tarvek::io {
namespace {

// A connection-mode read allocates at most this much beyond what has already arrived, so a
// peer announcing a huge length cannot make us allocate before it sends.
constexpr size_t kConnectionChunk = 64 * 1024;
// Up-front reservation for arrays whose count cannot be checked against a known source size.
constexpr size_t kMaxUncheckedReserve = 1024;

[[noreturn]] void FailEof(int64_t size) {
  throw Fault(Sprintf("KX003-01 Read Error size=%d, err=%s, ", size, kEofText));
}

[[noreturn]] void FailConnection(int64_t size, size_t left, size_t elapsed, std::string_view err) {
  throw Fault(
      Sprintf("KX003 Read Error size=%d, left=%d, elapsed=%d, err=%s,", size, left, elapsed, err));
}

template <typename Out>
Out MakeOut(const uint8_t* p, size_t n) {
  return Out(reinterpret_cast<const typename Out::value_type*>(p), n);
}

template <>
Bytes MakeOut<Bytes>(const uint8_t* p, size_t n) {
  return Bytes(p, p + n);
}

}  // namespace

DataInputX::DataInputX(ByteView buf) : buf_(buf), bufsize_(static_cast<int32_t>(buf.size())) {}

DataInputX::DataInputX(Connection& conn) : conn_(&conn) {}

// Goes negative after a padded read: with offset_ 0 and a 3-byte buffer, ReadInt moves offset_ to
// 4 and this gives -1. The 0 in connection mode does not say that the stream has ended.
int32_t DataInputX::Available() const { return conn_ != nullptr ? 0 : WrapSub(bufsize_, offset_); }

void DataInputX::FailNegative(int64_t n, const char* what) const {
  if (conn_ != nullptr) FailConnection(n, 0, 0, what);
  throw Fault(Sprintf("KX003-01 Read Error size=%d, err=%s, ", n, what));
}

void DataInputX::FillFromConnection(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const Result<size_t> r = conn_->Read(std::span<uint8_t>(dst + got, n - got));
    if (!r.ok()) FailConnection(static_cast<int64_t>(n), n - got, got, r.error());
    // A source that cannot make progress has ended.
    if (r.value() == 0) FailConnection(static_cast<int64_t>(n), n - got, got, kEofText);
    // Clamped so that a source reporting more than it had room for cannot push got past n and make
    // n - got wrap.
    got += std::min(r.value(), n - got);
  }
}

template <typename Out>
Out DataInputX::ReadFromConnection(int32_t n) {
  const size_t total = static_cast<size_t>(n);
  Out out;
  size_t got = 0;
  while (got < total) {
    // Storage grows only after the previous chunk has fully arrived: 150000 bytes are taken with
    // targets 65536, 131072 and 150000.
    const size_t target = std::min(total, got + kConnectionChunk);
    out.resize(target);
    // Fetched again for each chunk because resize may move the storage.
    uint8_t* base = reinterpret_cast<uint8_t*>(out.data());
    while (got < target) {
      const Result<size_t> r = conn_->Read(std::span<uint8_t>(base + got, target - got));
      if (!r.ok()) FailConnection(n, total - got, got, r.error());
      if (r.value() == 0) FailConnection(n, total - got, got, kEofText);
      got += std::min(r.value(), target - got);
    }
  }
  return out;
}

// With checked set, a buffer holding fewer than n bytes is a fault; without it the missing tail
// becomes zeros, so n = 5 with 3 bytes left gives those 3 and two zeros. A buffer with nothing
// left faults either way, but n = 0 succeeds even at the end.
template <typename Out>
Out DataInputX::ReadRaw(int32_t n, bool checked) {
  offset_ = WrapAdd(offset_, n);
  if (n < 0) FailNegative(n, "negative size");
  if (n == 0) return Out();
  const size_t want = static_cast<size_t>(n);
  if (conn_ != nullptr) {
    Charge(want);
    return ReadFromConnection<Out>(n);
  }
  const size_t left = buf_.size() - pos_;
  const uint8_t* p = buf_.data() + pos_;
  if (left >= want) {
    Charge(want);
    pos_ += want;
    return MakeOut<Out>(p, want);
  }
  if (left == 0 || checked) FailEof(n);
  Charge(want);
  Out out(want, typename Out::value_type{0});
  std::memcpy(out.data(), p, left);
  pos_ += left;
  return out;
}

// Returns n bytes either straight from the buffer, without a copy, or in scratch, which must hold
// n bytes and stay alive while the result is read. A short buffer is padded with zeros at the end:
// ReadInt on the last two bytes 01 02 gives 0x01020000, ReadIntLittle 0x0201.
const uint8_t* DataInputX::Take(int n, uint8_t* scratch) {
  offset_ = WrapAdd(offset_, static_cast<int32_t>(n));
  const size_t want = static_cast<size_t>(n);
  if (conn_ != nullptr) {
    FillFromConnection(scratch, want);
    return scratch;
  }
  const size_t left = buf_.size() - pos_;
  const uint8_t* p = buf_.data() + pos_;
  if (left >= want) {
    pos_ += want;
    return p;
  }
  if (left == 0) FailEof(n);
  std::memset(scratch, 0, want);
  std::memcpy(scratch, p, left);
  pos_ += left;
  return scratch;
}

uint8_t DataInputX::ReadByte() {
  uint8_t s[1];
  return *Take(1, s);
}

bool DataInputX::ReadBool() { return ReadByte() == 1; }

int16_t DataInputX::ReadShort() { return static_cast<int16_t>(ReadUShort()); }

uint16_t DataInputX::ReadUShort() {
  uint8_t s[2];
  return LoadU16(Take(2, s));
}

int32_t DataInputX::ReadInt3() {
  uint8_t s[3];
  return static_cast<int32_t>(LoadSigned(Take(3, s), 3));
}

int32_t DataInputX::ReadInt() { return static_cast<int32_t>(ReadUnsignedInt()); }

uint32_t DataInputX::ReadUnsignedInt() {
  uint8_t s[4];
  return LoadU32(Take(4, s));
}

int64_t DataInputX::ReadLong5() {
  uint8_t s[5];
  return LoadSigned(Take(5, s), 5);
}

int64_t DataInputX::ReadLong() {
  uint8_t s[8];
  return static_cast<int64_t>(LoadU64(Take(8, s)));
}

float DataInputX::ReadFloat() { return std::bit_cast<float>(ReadUnsignedInt()); }

double DataInputX::ReadDouble() { return std::bit_cast<double>(ReadLong()); }

int16_t DataInputX::ReadShortLittle() { return static_cast<int16_t>(ReadUnsignedShortLittle()); }

uint16_t DataInputX::ReadUnsignedShortLittle() {
  uint8_t s[2];
  return LoadU16Little(Take(2, s));
}

int32_t DataInputX::ReadIntLittle() { return static_cast<int32_t>(ReadUintLittle()); }

uint32_t DataInputX::ReadUintLittle() {
  uint8_t s[4];
  return LoadU32Little(Take(4, s));
}

int64_t DataInputX::ReadDecimal() { return ReadDecimalLen(ReadByte()); }

// Tags 1 to 5 are the byte width itself, and every other non-zero tag means 8 bytes; 0 is the
// value zero with nothing following. Through ReadDecimal, the bytes 02 FF FE give -2.
int64_t DataInputX::ReadDecimalLen(int tag) {
  if (tag == 0) return 0;
  const int width = (tag >= 1 && tag <= 5) ? tag : 8;
  uint8_t s[8];
  return LoadSigned(Take(width, s), width);
}

// A first byte of 1 to 253 is the length itself; 255 announces a two-byte length and 254 a signed
// four-byte one, so FF 01 2C precedes 300 bytes. A negative four-byte length faults in ReadRaw.
Bytes DataInputX::ReadBlob() {
  const uint8_t tag = ReadByte();
  switch (tag) {
    case 0:
      return Bytes();
    case 255:
      return ReadRaw<Bytes>(ReadUShort(), true);
    case 254:
      return ReadRaw<Bytes>(ReadInt(), true);
    default:
      return ReadRaw<Bytes>(tag, true);
  }
}

std::string DataInputX::ReadText() {
  const uint8_t tag = ReadByte();
  switch (tag) {
    case 0:
      return std::string();
    case 255:
      return ReadRaw<std::string>(ReadUShort(), true);
    case 254:
      return ReadRaw<std::string>(ReadInt(), true);
    default:
      return ReadRaw<std::string>(tag, true);
  }
}

std::string DataInputX::ReadTextShortLength() {
  const uint16_t n = ReadUShort();
  if (n == 0) return std::string();
  return ReadRaw<std::string>(n, true);
}

void DataInputX::ReadTextShortLengthInto(std::string& out) {
  const uint16_t n = ReadUShort();
  if (n == 0) {
    out.clear();
    return;
  }
  const size_t want = n;
  // Fast path that reuses the capacity of out. It has to repeat ReadRaw's bookkeeping of offset_,
  // Charge and pos_. Connections and short buffers go to ReadRaw instead, and if that faults, out
  // keeps its old content.
  if (conn_ == nullptr && buf_.size() - pos_ >= want) {
    offset_ = WrapAdd(offset_, static_cast<int32_t>(n));
    Charge(want);
    out.assign(reinterpret_cast<const char*>(buf_.data() + pos_), want);
    pos_ += want;
    return;
  }
  out = ReadRaw<std::string>(n, true);
}

Bytes DataInputX::ReadIntBytes() { return ReadRaw<Bytes>(ReadInt(), true); }

Bytes DataInputX::ReadIntBytesLimit(int32_t max) {
  const int32_t n = ReadInt();
  if (n < 0 || n > max) {
    throw Fault(Sprintf("read byte is overflowed max:%d len: %d", max, n));
  }
  return ReadRaw<Bytes>(n, true);
}

Bytes DataInputX::ReadShortBytes() { return ReadRaw<Bytes>(ReadUShort(), true); }

Bytes DataInputX::ReadBytes(int32_t n) { return ReadRaw<Bytes>(n, false); }

// Returns how many elements to reserve, after refusing a count the buffer cannot hold at min_width
// (at least 1) bytes each: with 10 bytes left and min_width 4, 10 / 4 = 2, so a count of 3 faults.
// A connection's remaining size is unknown, so there the reservation stops at 1024 and the vector
// grows as elements arrive.
size_t DataInputX::CheckCount(int64_t count, int min_width, size_t element_bytes) {
  if (count < 0) FailNegative(count, "negative count");
  if (conn_ != nullptr) {
    if (budget_ != nullptr) budget_->Charge(count, count * static_cast<int64_t>(element_bytes));
    return std::min(static_cast<size_t>(count), kMaxUncheckedReserve);
  }
  const size_t left = buf_.size() - pos_;
  // count * min_width > left, written so that it cannot overflow.
  if (static_cast<uint64_t>(count) > left / static_cast<size_t>(min_width)) {
    FailEof(count > INT64_MAX / min_width ? INT64_MAX : count * min_width);
  }
  if (budget_ != nullptr) budget_->Charge(count, count * static_cast<int64_t>(element_bytes));
  return static_cast<size_t>(count);
}

// The count is signed: a negative one faults in CheckCount, and an array holds at most 32767
// elements.
template <typename T, typename F>
std::vector<T> DataInputX::ReadArray(int min_width, F read_one) {
  const int16_t count = ReadShort();
  std::vector<T> out;
  if (count == 0) return out;
  out.reserve(CheckCount(count, min_width, sizeof(T)));
  for (int16_t i = 0; i < count; ++i) out.push_back(read_one());
  return out;
}

std::vector<int16_t> DataInputX::ReadShortArray() {
  return ReadArray<int16_t>(2, [this] { return ReadShort(); });
}

std::vector<int32_t> DataInputX::ReadIntArray() {
  return ReadArray<int32_t>(4, [this] { return ReadInt(); });
}

std::vector<int64_t> DataInputX::ReadLongArray() {
  return ReadArray<int64_t>(8, [this] { return ReadLong(); });
}

std::vector<float> DataInputX::ReadFloatArray() {
  return ReadArray<float>(4, [this] { return ReadFloat(); });
}

std::vector<double> DataInputX::ReadDoubleArray() {
  return ReadArray<double>(8, [this] { return ReadDouble(); });
}

std::vector<std::string> DataInputX::ReadTextArray() {
  // An empty text still takes its tag byte, hence the minimum width of 1.
  return ReadArray<std::string>(1, [this] { return ReadText(); });
}

std::vector<int64_t> DataInputX::ReadDecimalArray() {
  const int64_t count = ReadDecimal();
  std::vector<int64_t> out;
  out.reserve(CheckCount(count, 1, sizeof(int64_t)));
  for (int64_t i = 0; i < count; ++i) out.push_back(ReadDecimal());
  return out;
}

std::vector<int32_t> DataInputX::ReadDecimalArrayInt() {
  const int64_t count = ReadDecimal();
  std::vector<int32_t> out;
  out.reserve(CheckCount(count, 1, sizeof(int32_t)));
  // Keeps only the low 32 bits: 4294967301 becomes 5.
  for (int64_t i = 0; i < count; ++i) out.push_back(static_cast<int32_t>(ReadDecimal()));
  return out;
}

}  // namespace tarvek::io
