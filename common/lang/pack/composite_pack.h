// CompositePack (0x1700): a counted list of whole packs, without compression. The agent reads
// these; it never builds one to send.
//
// Body after the common header: pack count (16-bit, signed), then each pack as WritePack writes
// it (16-bit code and body). An empty pack is header + 00 00.
//
// The count holds at most kMaxCompositePacks: Write writes the first kMaxCompositePacks packs
// of a longer list (and counts only those), so the stream always reads back. Null entries of the
// list are skipped. A negative count, or any contained pack that cannot be read, fails the read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

inline constexpr int kMaxCompositePacks = 32767;

class CompositePack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_COMPOSITE;
  static constexpr std::string_view kName = "CompositePack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Replaces the list by the packs read.
  void Read(io::DataInputX& in) override;
  // The header fields and "packs": each pack as DescribePack gives it.
  nlohmann::ordered_json ToJson() const override;

  std::vector<PackPtr> pack;
};

inline std::unique_ptr<CompositePack> NewCompositePack() {
  return std::make_unique<CompositePack>();
}

}  // namespace tarvek::pack
