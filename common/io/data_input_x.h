// DataInputX: the agent's binary reader, the twin of DataOutputX (see data_output_x.h for the
// wire forms). Each read consumes exactly the bytes that its twin writer produced.
//
// Two modes, fixed at creation:
//   Byte mode (from a ByteView): reads the caller's bytes in place; the caller keeps them alive
//     and unchanged while the reader lives. A read of n bytes with 1 to n-1 bytes left returns
//     what was there followed by zeros (so a number decodes its bytes padded with zeros); a read
//     of one or more bytes with nothing left raises the EOF read fault (KX003-01). A length or
//     count taken from the data (Blob, Text, IntBytes, ShortBytes, TextShortLength, the arrays)
//     is checked against what is left before anything is allocated and raises that fault, with
//     the bytes it asks for as the size, when they are not all there.
//   Connection mode (from a Connection): reads from a Connection that it borrows and never
//     closes, until every requested byte has arrived; a failed read raises the read fault
//     (KX003) with the bytes missing and received. Large reads grow their result as bytes arrive
//     rather than up front.
// A negative length or count raises a fault in both modes.
//
// A reader made while a DecodeBudget::Scope is active on its thread charges that budget (see
// decode_budget.h) for what it allocates, before it allocates: kReadBytes and the length of every
// run (Blob, Text, the byte reads), and one element and its in-memory size for every array
// element. The fixed-width reads allocate nothing and charge nothing, so they keep their speed.
//
// offset counts every byte requested so far (also those padded or never delivered) and wraps as
// a signed 32-bit number; Available is the source length minus offset in byte mode (negative
// after a padded read) and 0 in connection mode.
//
// A reader belongs to one task at a time and does not lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/bytes.h"
#include "common/io/connection.h"
#include "common/io/decode_budget.h"

namespace tarvek::io {

class DataInputX {
 public:
  explicit DataInputX(ByteView buf);
  explicit DataInputX(Bytes&& buf) = delete;  // the reader would outlive its bytes
  explicit DataInputX(Connection& conn);

  uint8_t ReadByte();
  // True only for the byte 1.
  bool ReadBool();
  int16_t ReadShort();
  uint16_t ReadUShort();
  int32_t ReadInt3();
  int32_t ReadInt();
  uint32_t ReadUnsignedInt();
  int64_t ReadLong5();
  int64_t ReadLong();
  float ReadFloat();
  double ReadDouble();
  int16_t ReadShortLittle();
  uint16_t ReadUnsignedShortLittle();
  int32_t ReadIntLittle();
  uint32_t ReadUintLittle();

  // Tag byte, then the value: tag 0 gives 0, tags 1 to 5 that many bytes sign-extended, any
  // other tag 8 bytes.
  int64_t ReadDecimal();
  // The value part of the decimal form for a tag that the caller has already read.
  int64_t ReadDecimalLen(int tag);

  Bytes ReadBlob();
  // The Blob's bytes as they are (no UTF-8 validation).
  std::string ReadText();
  std::string ReadTextShortLength();
  // As ReadTextShortLength, into `out`, whose room is reused when it is large enough.
  void ReadTextShortLengthInto(std::string& out);
  Bytes ReadIntBytes();
  // As ReadIntBytes; a length below 0 or above max raises a fault and nothing after the length
  // is read.
  Bytes ReadIntBytesLimit(int32_t max);
  Bytes ReadShortBytes();
  // n raw bytes (the core read; zero padding in byte mode as above).
  Bytes ReadBytes(int32_t n);

  std::vector<int16_t> ReadShortArray();
  std::vector<int32_t> ReadIntArray();
  std::vector<int64_t> ReadLongArray();
  std::vector<float> ReadFloatArray();
  std::vector<double> ReadDoubleArray();
  std::vector<std::string> ReadTextArray();
  // Count and elements in decimal form; the Int form keeps the low 32 bits of each element.
  std::vector<int64_t> ReadDecimalArray();
  std::vector<int32_t> ReadDecimalArrayInt();

  int32_t Available() const;

 private:
  // The n (at most 8) bytes of a fixed-width number: in place when the source holds them, else
  // in `scratch` (zero-padded, or received from the connection).
  const uint8_t* Take(int n, uint8_t* scratch);
  // n raw bytes; `checked` refuses (rather than pads) a byte-mode read that is not all there.
  template <typename Out>
  Out ReadRaw(int32_t n, bool checked);
  template <typename Out>
  Out ReadFromConnection(int32_t n);
  void FillFromConnection(uint8_t* dst, size_t n);
  // Validates an element count read from the data, each element taking at least `min_width`
  // bytes (and `element_bytes` in memory, charged to the budget); returns how many elements to
  // reserve up front.
  size_t CheckCount(int64_t count, int min_width, size_t element_bytes);
  template <typename T, typename F>
  std::vector<T> ReadArray(int min_width, F read_one);
  [[noreturn]] void FailNegative(int64_t n, const char* what) const;
  // Charges the budget, if any, for a read that allocates `run` bytes.
  void Charge(size_t run) {
    if (budget_ != nullptr) budget_->Charge(0, kReadBytes + static_cast<int64_t>(run));
  }

  ByteView buf_;
  size_t pos_ = 0;
  int32_t offset_ = 0;
  int32_t bufsize_ = 0;
  Connection* conn_ = nullptr;
  DecodeBudget* budget_ = DecodeBudget::Current();
};

}  // namespace tarvek::io
