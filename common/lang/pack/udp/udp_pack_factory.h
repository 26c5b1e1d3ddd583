// The datagram packet factory: one pool per packet kind, and the four functions through which the
// intake turns a packet body into an object and gives the object back.
//
//   CreatePack(type, version): an idle or new object of the type's kind with Ver set; nullptr for
//                              an unknown type. Type 15 (result set) is made new each time.
//   ClosePack(pack):           Clear, then back to the pool of its GetPackType (type 15 is only
//                              cleared and dropped). nullptr is ignored.
//   ReadPack(type, version, in): CreatePack, Read, Process; the object. An unknown type raises
//                              "unknown udp pack type : <type>" and reads nothing.
//   ToPack(type, version, body): ReadPack over a reader of exactly `body`.
// A failed Read or Process raises a tarvek::Fault and drops the object; the caller goes on with
// its next packet.
// Bytes after the last field of the version are ignored.
//
// These are distinct from the collector-pack functions of the same names (pack_factory.h). Every
// function is safe for concurrent use; an object belongs to its taker until ClosePack.
#pragma once

#include <cstdint>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/lang/pack/udp/udp_pack.h"

namespace tarvek::pack::udp {

UdpPackPtr CreatePack(uint8_t type, int32_t version);
void ClosePack(UdpPackPtr pack);
UdpPackPtr ReadPack(uint8_t type, int32_t version, io::DataInputX& in);
UdpPackPtr ToPack(uint8_t type, int32_t version, ByteView body);

}  // namespace tarvek::pack::udp
