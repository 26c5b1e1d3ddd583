// RealtimeUserPack (0x0f00): the registers of the distinct-count estimator of realtime users
// (HyperLogLog::GetBytes), which the collector merges and counts.
//
// Body after the common header: Logbits (blob).
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

class RealtimeUserPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_REALTIME_USER;
  static constexpr std::string_view kName = "RealtimeUserPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // The header fields and Logbits in hex.
  nlohmann::ordered_json ToJson() const override;

  Bytes Logbits;
};

inline std::unique_ptr<RealtimeUserPack> NewRealtimeUserPack() {
  return std::make_unique<RealtimeUserPack>();
}

}  // namespace tarvek::pack
