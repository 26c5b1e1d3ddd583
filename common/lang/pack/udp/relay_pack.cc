/*
 * Copies a relayed pack's bytes in and out unchanged, with the caller supplying the length.
 */
#include "common/lang/pack/udp/relay_pack.h"

#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::pack::udp {

void UdpRelayPack::Read(io::DataInputX& in) {
  // Len is not in the body, so it must be set before Read; a Len equal to the bytes left is
  // accepted.
  if (Len < 0 || Len > in.Available()) {
    throw Fault(Sprintf("KX003-01 Read Error size=%d, err=EOF, ", Len));
  }
  Data = in.ReadBytes(Len);
}

void UdpRelayPack::Write(io::DataOutputX& out) const { out.WriteBytes(Data); }

std::string UdpRelayPack::ToString() const {
  return PrefixToString() + Sprintf(",relay Type=%d,len=%d", RelayType, Data.size());
}

}  // namespace tarvek::pack::udp
