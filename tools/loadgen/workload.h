// The traffic of loadgen: the packets of one PHP-shaped transaction, and malformed datagrams.
//
// A packet on the wire is: type (1 byte), version (int32 BE, always 10110 here), body length
// (int32 BE), then the body as UdpPack::Write gives it; every transaction body starts with the
// 8-byte transaction id. A transaction is a start (1), `steps` step packets (SQL 4 with literals,
// HTTP call 7, method 12, error 10) and an end (255), indexed from 10 as the PHP side counts its
// steps.
//
// Everything a transaction carries except its times follows from (seed, index) alone, so a run
// can build the same transaction again when its end is due instead of keeping it in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/udp/udp_pack.h"
#include "contract/packet_type.h"
#include "tools/loadgen/rng.h"

namespace tarvek::loadgen {

inline constexpr int32_t kPacketVersion = contract::kPacketVersion;
inline constexpr int kPacketHeaderBytes = static_cast<int>(contract::kPacketHeaderSize);

struct WorkloadShape {
  int services = 10;
  int steps = 5;
  double error_share = 0.05;
  double early_share = 0.0;
  int64_t hold_ms = 0;
};

struct TransactionPackets {
  int64_t txid = 0;
  // The first `early_steps` of `steps` leave before the start; 0 for most transactions.
  int early_steps = 0;
  Bytes start;
  std::vector<Bytes> steps;
  std::vector<uint8_t> step_types;
  Bytes end;
  int errors = 0;  // error packets among the steps
};

// The header and body of `pack` at kPacketVersion.
Bytes EncodePacket(pack::udp::UdpPack& pack);

// Transaction `index` of the run seeded with `seed`, begun at `start_ms` (epoch ms) by the PHP
// process `pid`.
TransactionPackets BuildTransaction(const WorkloadShape& shape, uint64_t seed, uint64_t index,
                                    int32_t pid, int64_t start_ms);

// One datagram the agent must refuse, of one of four kinds drawn from `rng`: a header cut short
// (1 to 16 bytes), a body length past the end, a negative body length, or random bytes. The
// header-shaped kinds carry transaction id 0 and zero bytes, so a reader that resumes after a
// bad header finds only packets of the ignored type 0.
Bytes BuildMalformed(Rng& rng);

}  // namespace tarvek::loadgen
