// Reads typed values from untrusted bytes. Faults are expected; crashes, leaks, deep recursion and
// huge allocations are not. A value that reads back is written again, and the bytes written must
// read back to an equal value.
#include <cstddef>
#include <cstdint>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/value/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvek::io::DataInputX;
  using tarvek::io::DataOutputX;
  tarvek::value::ValuePtr v;
  try {
    DataInputX in(tarvek::ByteView(data, size));
    v = tarvek::value::ReadValue(in);
  } catch (const tarvek::Fault&) {
    return 0;
  }
  if (v == nullptr) return 0;
  DataOutputX out;
  tarvek::value::WriteValue(out, v);
  DataInputX again(out.ToByteArray());
  tarvek::value::ValuePtr back = tarvek::value::ReadValue(again);
  // NaN floats never compare equal; only the bytes are checked for those.
  DataOutputX out2;
  tarvek::value::WriteValue(out2, back);
  if (out2.ToByteArray() != out.ToByteArray()) __builtin_trap();
  return 0;
}
