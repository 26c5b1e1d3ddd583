// The packet kinds that CreatePack knows, one row each naming the class (its type is the class's
// kPackType).

#include "common/lang/pack/udp/udp_pack_factory.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/no_destructor.h"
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

enum class Pooling { kPooled, kNew };

struct Row {
  uint8_t type;
  UdpPackPool::Maker make;
  Pooling pooling;

  template <typename Kind>
  static constexpr Row Of(Pooling pooling = Pooling::kPooled) {
    return {Kind::kPackType, &Make<Kind>, pooling};
  }
};

// clang-format off
constexpr Row kRows[] = {
    Row::Of<UdpTxStartPack>(),
    Row::Of<UdpTxDbcPack>(),
    Row::Of<UdpTxSqlPack>(),
    Row::Of<UdpTxHttpcPack>(),
    Row::Of<UdpTxErrorPack>(),
    Row::Of<UdpTxMessagePack>(),
    Row::Of<UdpTxMethodPack>(),
    Row::Of<UdpTxSecureMessagePack>(),
    Row::Of<UdpTxSqlParamPack>(),
    Row::Of<UdpTxResultSetPack>(Pooling::kNew),
    Row::Of<UdpTxWebSocketPack>(),
    Row::Of<UdpTxParamPack>(),
    Row::Of<UdpActiveStackPack1>(),
    Row::Of<UdpActiveStackPack>(),
    Row::Of<UdpActiveStatsPack>(),
    Row::Of<UdpDBConPoolPack>(),
    Row::Of<UdpConfigPack>(),
    Row::Of<UdpRelayPack>(),
    Row::Of<UdpTxStartEndPack>(),
    Row::Of<UdpTxEndPack>(),
};
// clang-format on

constexpr bool TypesAreDistinct() {
  for (size_t i = 0; i < std::size(kRows); ++i) {
    for (size_t j = i + 1; j < std::size(kRows); ++j) {
      if (kRows[i].type == kRows[j].type) return false;
    }
  }
  return true;
}
static_assert(TypesAreDistinct(), "two rows share a datagram type");

struct Slot {
  UdpPackPool::Maker make = nullptr;
  std::optional<UdpPackPool> pool;  // empty for unknown and unpooled types
};

struct Slots {
  Slots() {
    for (const Row& r : kRows) {
      Slot& slot = by_type[r.type];
      slot.make = r.make;
      if (r.pooling == Pooling::kPooled) slot.pool.emplace(r.make, kMaxIdlePerKind);
    }
  }
  std::array<Slot, 256> by_type;
};

// Built once, never destroyed: intake tasks may close packets until the process ends. After it
// is built only the pools change, under their own locks.
Slot& SlotOf(uint8_t type) {
  static NoDestructor<Slots> slots;
  return slots->by_type[type];
}

}  // namespace

UdpPackPtr CreatePack(uint8_t type, int32_t version) {
  Slot& slot = SlotOf(type);
  if (slot.make == nullptr) return nullptr;
  UdpPackPtr pack = slot.pool ? slot.pool->Take() : slot.make();
  pack->SetVersion(version);
  return pack;
}

void ClosePack(UdpPackPtr pack) {
  if (pack == nullptr) return;
  pack->Clear();
  Slot& slot = SlotOf(pack->GetPackType());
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
