/*
 * Turns each CPU record into one length-prefixed blob of floats and back, through two templates
 * that take the field count as N. Write lists the members in wire order, and Read hands them out
 * again by index. The wire carries no field names, so a change to one list needs the same change
 * to the other.
 */
#include "common/lang/pack/cpu.h"

#include <array>
#include <cstddef>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::pack {
namespace {

template <size_t N>
void WriteFloats(io::DataOutputX& out, const std::array<float, N>& fields) {
  io::DataOutputX buf;
  for (float f : fields) buf.WriteFloat(f);
  out.WriteBlob(buf.ToByteArray());
}

template <size_t N>
std::array<float, N> ReadFloats(io::DataInputX& in, const char* kind) {
  const Bytes blob = in.ReadBlob();
  // N * 4 is the byte size of N floats: with N = 11 a 40-byte blob throws here, while a 44-byte
  // one passes.
  if (blob.size() < N * 4) {
    throw Fault(Sprintf("%s: %d bytes hold fewer than %d fields", kind, blob.size(), N));
  }
  io::DataInputX fields(blob);
  std::array<float, N> out{};
  for (float& f : out) f = fields.ReadFloat();
  return out;
}

}  // namespace

void CpuLinux::Write(io::DataOutputX& out) const {
  WriteFloats<11>(out,
                  {User, System, Idle, Nice, Irq, Softirq, Steal, Iowait, Load1, Load5, Load15});
}

void CpuLinux::Read(io::DataInputX& in) {
  const auto f = ReadFloats<11>(in, "CpuLinux");
  User = f[0];
  System = f[1];
  Idle = f[2];
  Nice = f[3];
  Irq = f[4];
  Softirq = f[5];
  Steal = f[6];
  Iowait = f[7];
  Load1 = f[8];
  Load5 = f[9];
  Load15 = f[10];
}

void CpuWindow::Write(io::DataOutputX& out) const {
  WriteFloats<4>(out, {User, System, Idle, ProcessorQueueLength});
}

void CpuWindow::Read(io::DataInputX& in) {
  const auto f = ReadFloats<4>(in, "CpuWindow");
  User = f[0];
  System = f[1];
  Idle = f[2];
  ProcessorQueueLength = f[3];
}

}  // namespace tarvek::pack
