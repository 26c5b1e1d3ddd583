// The packet kinds that CreatePack knows, one registration line each.

#include "common/lang/pack/udp/udp_pack_factory.h"

#include <array>
#include <memory>
#include <optional>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/udp/active_packs.h"
#include "common/lang/pack/udp/config_pack.h"
#include "common/lang/pack/udp/relay_pack.h"
#include "common/lang/pack/udp/tx_db_packs.h"
#include "common/lang/pack/udp/tx_param_pack.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "common/lang/pack/udp/tx_step_packs.h"
#include "common/lang/pack/udp/udp_pack_pool.h"

namespace tarvek::pack::udp {
namespace {

// Idle objects kept per kind; beyond this a returned object is dropped. A body is at most one
// datagram, so an idle object holds little, but a burst of several thousand open packets should
// not stay allocated for good.
constexpr size_t kMaxIdlePerKind = 512;

template <typename Kind>
UdpPackPtr Make() {
  return std::make_unique<Kind>();
}

struct Registration {
  uint8_t type;
  UdpPackPool::Maker make;
  bool pooled;
};

// clang-format off
constexpr Registration kRegistry[] = {
    {UdpTxStartPack::kPackType, &Make<UdpTxStartPack>, true},
    {UdpTxDbcPack::kPackType, &Make<UdpTxDbcPack>, true},
    {UdpTxSqlPack::kPackType, &Make<UdpTxSqlPack>, true},
    {UdpTxHttpcPack::kPackType, &Make<UdpTxHttpcPack>, true},
    {UdpTxErrorPack::kPackType, &Make<UdpTxErrorPack>, true},
    {UdpTxMessagePack::kPackType, &Make<UdpTxMessagePack>, true},
    {UdpTxMethodPack::kPackType, &Make<UdpTxMethodPack>, true},
    {UdpTxSecureMessagePack::kPackType, &Make<UdpTxSecureMessagePack>, true},
    {UdpTxSqlParamPack::kPackType, &Make<UdpTxSqlParamPack>, true},
    {UdpTxResultSetPack::kPackType, &Make<UdpTxResultSetPack>, false},
    {UdpTxWebSocketPack::kPackType, &Make<UdpTxWebSocketPack>, true},
    {UdpTxParamPack::kPackType, &Make<UdpTxParamPack>, true},
    {UdpActiveStackPack1::kPackType, &Make<UdpActiveStackPack1>, true},
    {UdpActiveStackPack::kPackType, &Make<UdpActiveStackPack>, true},
    {UdpActiveStatsPack::kPackType, &Make<UdpActiveStatsPack>, true},
    {UdpDBConPoolPack::kPackType, &Make<UdpDBConPoolPack>, true},
    {UdpConfigPack::kPackType, &Make<UdpConfigPack>, true},
    {UdpRelayPack::kPackType, &Make<UdpRelayPack>, true},
    {UdpTxStartEndPack::kPackType, &Make<UdpTxStartEndPack>, true},
    {UdpTxEndPack::kPackType, &Make<UdpTxEndPack>, true},
};
// clang-format on

struct Slot {
  UdpPackPool::Maker make = nullptr;
  std::optional<UdpPackPool> pool;  // empty for unknown and unpooled types
};

using Slots = std::array<Slot, 256>;

// Built once, never destroyed: intake tasks may close packets until the process ends. After it
// is built only the pools change, under their own locks.
Slots& Registry() {
  static Slots* slots = [] {
    auto made = std::make_unique<Slots>();
    for (const Registration& r : kRegistry) {
      Slot& slot = (*made)[r.type];
      slot.make = r.make;
      if (r.pooled) slot.pool.emplace(r.make, kMaxIdlePerKind);
    }
    return made.release();
  }();
  return *slots;
}

}  // namespace

UdpPackPtr CreatePack(uint8_t type, int32_t version) {
  Slot& slot = Registry()[type];
  if (slot.make == nullptr) return nullptr;
  UdpPackPtr pack = slot.pool ? slot.pool->Take() : slot.make();
  pack->SetVersion(version);
  return pack;
}

void ClosePack(UdpPackPtr pack) {
  if (pack == nullptr) return;
  pack->Clear();
  Slot& slot = Registry()[pack->GetPackType()];
  if (slot.pool) slot.pool->Give(std::move(pack));
}

UdpPackPtr ReadPack(uint8_t type, int32_t version, io::DataInputX& in) {
  UdpPackPtr pack = CreatePack(type, version);
  if (pack == nullptr) throw Fault(Sprintf("unknown udp pack type : %d", type));
  pack->Read(in);
  pack->Process();
  return pack;
}

UdpPackPtr ToPack(uint8_t type, int32_t version, ByteView body) {
  io::DataInputX in(body);
  return ReadPack(type, version, in);
}

}  // namespace tarvek::pack::udp
