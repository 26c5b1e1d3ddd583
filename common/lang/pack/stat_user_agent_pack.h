// StatUserAgentPack (0x1200): user-agent text hash to request count, at most 500 entries. The table
// of the period counts straight into UserAgents and swaps in a fresh pack when it sends.
//
// Body after the common header: the count table of stat_count_map.h.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/pack/abstract_pack.h"
#include "common/util/hmap/int_int_linked_map.h"

namespace tarvek::pack {

class StatUserAgentPack final : public PackBase {
 public:
  static constexpr int64_t kMaxEntries = 500;

  // An empty map of 101 buckets, load factor 0.75, bounded at kMaxEntries.
  StatUserAgentPack() { UserAgents.SetMax(kMaxEntries); }

  static constexpr int16_t kType = PACK_STAT_USER_AGENT;

  static constexpr std::string_view kName = "StatUserAgentPack";

  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Adds the pairs read to UserAgents.
  void Read(io::DataInputX& in) override;
  // The header fields and "UserAgents": [[key, count], ...].
  nlohmann::ordered_json ToJson() const override;

  hmap::IntIntLinkedMap UserAgents;
};

inline std::unique_ptr<StatUserAgentPack> NewStatUserAgentPack() {
  return std::make_unique<StatUserAgentPack>();
}

}  // namespace tarvek::pack
