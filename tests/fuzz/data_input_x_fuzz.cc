// Drives a byte-mode DataInputX over untrusted bytes. The first byte gives how many of the
// following bytes are operation codes; the rest is the reader's source. Every read form is
// reachable; faults are expected, crashes, leaks and huge allocations are not. Values that read
// back successfully are written again and re-read, which must give the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace {

using tarvek::Bytes;
using tarvek::ByteView;
using tarvek::io::DataInputX;
using tarvek::io::DataOutputX;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTripDecimal(int64_t v) {
  DataOutputX out;
  out.WriteDecimal(v);
  DataInputX in(out.ToByteArray());
  Check(in.ReadDecimal() == v && in.Available() == 0);
}

void RoundTripBlob(const Bytes& b) {
  DataOutputX out;
  out.WriteBlob(b);
  DataInputX in(out.ToByteArray());
  Check(in.ReadBlob() == b && in.Available() == 0);
}

void RunOp(DataInputX& in, uint8_t op) {
  const int arg = op >> 5;  // 0..7
  switch (op % 32) {
    case 0:
      in.ReadByte();
      break;
    case 1:
      in.ReadBool();
      break;
    case 2:
      in.ReadShort();
      break;
    case 3:
      in.ReadUShort();
      break;
    case 4:
      in.ReadInt3();
      break;
    case 5:
      in.ReadInt();
      break;
    case 6:
      in.ReadUnsignedInt();
      break;
    case 7:
      in.ReadLong5();
      break;
    case 8:
      in.ReadLong();
      break;
    case 9:
      in.ReadFloat();
      break;
    case 10:
      in.ReadDouble();
      break;
    case 11:
      in.ReadShortLittle();
      break;
    case 12:
      in.ReadUnsignedShortLittle();
      break;
    case 13:
      in.ReadIntLittle();
      break;
    case 14:
      in.ReadUintLittle();
      break;
    case 15:
      RoundTripDecimal(in.ReadDecimal());
      break;
    case 16:
      in.ReadDecimalLen(arg * 2 - 4);
      break;  // -4..10
    case 17:
      RoundTripBlob(in.ReadBlob());
      break;
    case 18:
      in.ReadText();
      break;
    case 19:
      in.ReadTextShortLength();
      break;
    case 20:
      in.ReadIntBytes();
      break;
    case 21:
      in.ReadIntBytesLimit(arg * 64 - 1);
      break;  // -1..447
    case 22:
      in.ReadShortBytes();
      break;
    case 23:
      in.ReadBytes(arg * 3 - 1);
      break;  // -1..20, padded when short
    case 24:
      in.ReadShortArray();
      break;
    case 25:
      in.ReadIntArray();
      break;
    case 26:
      in.ReadLongArray();
      break;
    case 27:
      in.ReadFloatArray();
      break;
    case 28:
      in.ReadDoubleArray();
      break;
    case 29:
      in.ReadTextArray();
      break;
    case 30:
      in.ReadDecimalArray();
      break;
    case 31:
      in.ReadDecimalArrayInt();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t ops = std::min<size_t>(data[0], size - 1);
  const ByteView codes(data + 1, ops);
  const ByteView source(data + 1 + ops, size - 1 - ops);
  DataInputX in(source);
  for (uint8_t op : codes) {
    try {
      RunOp(in, op);
    } catch (const tarvek::Fault&) {
      // Malformed input: the caller would log and drop the message.
    }
  }
  return 0;
}
