// ErrorSnapPack1 (0x0801): the snapshot of one error, with the steps of the transaction in which
// it happened and its stack.
//
// Body after the common header:
//   Seq (8), Profile (blob: the step list bytes), Stack (blob: an integer array, 16-bit count and
//   each hash as 4 bytes), AppendType (1 byte), AppendHash (decimal).
// Absent and empty byte strings both write the blob byte 0; a pack read from the wire holds
// present ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/step/step.h"

namespace tarvek::pack {

class ErrorSnapPack1 final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_ERROR_SNAP_1;
  static constexpr std::string_view kName = "ErrorSnapPack1";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // The header fields, Seq, the steps of Profile (as ProfilePack shows them), Stack as a list of
  // hashes (or "StackBytes" in hex when it does not decode), AppendType and AppendHash.
  nlohmann::ordered_json ToJson() const override;

  // Profile = the step list bytes of `steps` (absent for a null list).
  void SetProfile(const step::StepList* steps);
  void SetProfile(const step::StepList& steps) { SetProfile(&steps); }
  // Stack = the hashes as an integer array in a fresh buffer; no hashes give 00 00.
  void SetStack(std::span<const int32_t> hashes);

  int64_t Seq = 0;
  std::optional<Bytes> Profile;
  std::optional<Bytes> Stack;
  uint8_t AppendType = 0;
  int32_t AppendHash = 0;
};

inline std::unique_ptr<ErrorSnapPack1> NewErrorSnapPack1() {
  return std::make_unique<ErrorSnapPack1>();
}

}  // namespace tarvek::pack
