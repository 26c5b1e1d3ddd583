// UdpRelayPack (244): one collector pack relayed by a language side. The body is the pack's
// bytes, with no count before them and no prefix; RelayType and Len are not in the body.
//
// Read takes exactly Len bytes into Data (Len is 0 in a new or cleared object, giving an empty
// Data); a negative Len or one beyond the bytes left raises a fault before anything is allocated.
// Write writes Data as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/bytes.h"
#include "common/lang/pack/udp/abstract_pack.h"

namespace tarvek::pack::udp {

struct UdpRelayFields {
  int16_t RelayType = 0;
  int32_t Len = 0;
  Bytes Data;
};

class UdpRelayPack final : public UdpPackBase<kTypeRelay, UdpRelayFields, false> {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;
};

inline std::unique_ptr<UdpRelayPack> NewUdpRelayPack() { return std::make_unique<UdpRelayPack>(); }

}  // namespace tarvek::pack::udp
