// ProfileStepSplitPack (0x0302): a chunk of steps sent ahead while a long transaction still
// runs; the final ProfilePack tells in StepSplitCount how many chunks went ahead. The agent
// writes it; the factory reads it back like every other pack, also from inside a zip pack.
//
// Body after the common header:
//   0             1 byte, the layout number (read and not kept)
//   Txid          8 bytes
//   Inx           decimal, the chunk's number within its transaction
//   Steps         blob (ToBytesStep output; absent and empty both write the byte 0)
// A new pack: Txid 0, Inx 0, Steps present and empty. Reading fails (a tarvek::Fault) on short
// input, also input that ends inside a number or length the reader would fill up with zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/step/step.h"

namespace tarvek::pack {

class ProfileStepSplitPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_PROFILE_STEP_SPLIT;
  // No name of its own in the configured lists; tools show kTypeName.
  static constexpr std::string_view kName = kUnnamedPack;
  static constexpr std::string_view kTypeName = "ProfileStepSplitPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // "Step " header text " time=" TimeStamp(time) " inx=" Inx " step_bytes=" length of Steps.
  std::string ToString() const override;
  // The header fields, Txid, Inx, "StepsBytes" and "steps" (or "stepsError").
  nlohmann::ordered_json ToJson() const override;

  // Steps = ToBytesStep(steps): absent for a null list. Returns this pack.
  ProfileStepSplitPack& SetProfile(const step::StepList* steps);
  ProfileStepSplitPack& SetProfile(const step::StepList& steps) { return SetProfile(&steps); }

  int64_t Txid = 0;
  int64_t Inx = 0;
  std::optional<Bytes> Steps = Bytes{};
};

inline std::unique_ptr<ProfileStepSplitPack> NewProfileStepSplitPack() {
  return std::make_unique<ProfileStepSplitPack>();
}

}  // namespace tarvek::pack
