// Reads datagram packet bodies of every type and version from untrusted bytes. Input: one byte
// picking the type, four bytes of version, then the body. Faults are expected; crashes, leaks and
// huge allocations are not. A body that reads is processed, shown and closed back to its pool; its
// bytes as read (before Process) must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "common/base/bytes.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/udp/relay_pack.h"
#include "common/lang/pack/udp/udp_pack_factory.h"

namespace {

using namespace tarvek;
using namespace tarvek::pack::udp;

constexpr uint8_t kTypes[] = {1,  2,  4,  7,  10, 11,  12,  13,  14,  15, 16,
                              30, 39, 40, 41, 42, 230, 244, 254, 255, 3};

// Read without Process, so that the fields are exactly what the body carried.
UdpPackPtr ReadRaw(uint8_t type, int32_t version, ByteView body) {
  UdpPackPtr p = CreatePack(type, version);
  if (p == nullptr) return nullptr;
  if (auto* relay = dynamic_cast<UdpRelayPack*>(p.get())) {
    relay->Len = static_cast<int32_t>(body.size());
  }
  io::DataInputX in(body);
  p->Read(in);
  return p;
}

Bytes WriteOf(const UdpPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.ToByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t type = kTypes[data[0] % sizeof(kTypes)];
  const int32_t version = static_cast<int32_t>(
      (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4]);
  const ByteView body(data + 5, size - 5);

  try {
    UdpPackPtr p = ToPack(type, version, body);
    (void)p->ToString();
    ClosePack(std::move(p));
  } catch (const Fault&) {
  }

  UdpPackPtr raw;
  try {
    raw = ReadRaw(type, version, body);
  } catch (const Fault&) {
    return 0;
  }
  if (raw == nullptr) return 0;
  const Bytes once = WriteOf(*raw);
  UdpPackPtr again = ReadRaw(type, version, once);
  if (WriteOf(*again) != once) __builtin_trap();
  ClosePack(std::move(raw));
  ClosePack(std::move(again));
  return 0;
}
