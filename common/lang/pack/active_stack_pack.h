// ActiveStackPack (0x0401): one sampled call stack of a transaction that is still running.
//
// Body after the common header:
//   version (1 byte, written 1), Seq (8), ProfileSeq (8), Service (4), CallStackHash (4),
//   CallStack (integer array: 16-bit count, each hash as 4 bytes), Elapsed (decimal).
// A version byte of 0 announces a body without Elapsed, which then stays 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

class ActiveStackPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_ACTIVESTACK_1;
  static constexpr std::string_view kName = "ActiveStackPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  nlohmann::ordered_json ToJson() const override;

  int64_t Seq = 0;
  int64_t ProfileSeq = 0;
  int32_t Service = 0;
  std::vector<int32_t> CallStack;  // at most 32767 travel
  int32_t CallStackHash = 0;
  int32_t Elapsed = 0;
};

inline std::unique_ptr<ActiveStackPack> NewActiveStackPack() {
  return std::make_unique<ActiveStackPack>();
}

}  // namespace tarvek::pack
