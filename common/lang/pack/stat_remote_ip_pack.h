// StatRemoteIpPack (0x1100): client IPv4 address (as a 32-bit number) to request count, at most
// 10000 entries. The table of the period counts straight into IpTable and swaps in a fresh pack
// when it sends.
//
// Body after the common header: the count table of stat_count_map.h.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/pack/abstract_pack.h"
#include "common/util/hmap/int_int_linked_map.h"

namespace tarvek::pack {

class StatRemoteIpPack final : public PackBase {
 public:
  static constexpr int64_t kMaxEntries = 10000;

  // An empty map of 101 buckets, load factor 0.75, bounded at kMaxEntries.
  StatRemoteIpPack() { IpTable.SetMax(kMaxEntries); }

  static constexpr int16_t kType = PACK_STAT_REMOTE_IP;

  static constexpr std::string_view kName = "StatRemoteIpPack";

  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Adds the pairs read to IpTable.
  void Read(io::DataInputX& in) override;
  // The header fields and "IpTable": [[key, count], ...].
  nlohmann::ordered_json ToJson() const override;

  hmap::IntIntLinkedMap IpTable;
};

inline std::unique_ptr<StatRemoteIpPack> NewStatRemoteIpPack() {
  return std::make_unique<StatRemoteIpPack>();
}

}  // namespace tarvek::pack
