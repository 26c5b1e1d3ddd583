// ProfilePack (0x0300): one sampled transaction, its summary record and its steps.
//
// Body after the common header:
//   Transaction   as TxRecord writes it: version byte 10 and the blob of its fields
//   Steps         blob (ToBytesStep output; absent and empty both write the byte 0)
// A new pack holds an empty record, so a pack made by CreatePack can be written as it is; the
// profile sender replaces the record and sets the header time to the transaction's end time.
// Reading fails as a whole (a tarvek::Fault) on a record version below 10 and on short input,
// also input that ends inside a number or length the reader would fill up with zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/step/step.h"
#include "common/lang/tx_record.h"

namespace tarvek::pack {

class ProfilePack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_PROFILE;
  static constexpr std::string_view kName = "ProfilePack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Replaces Transaction by a new record read from `in` and Steps by the blob read.
  void Read(io::DataInputX& in) override;
  // The header fields, "Transaction" (TxRecord::ToJson), "StepsBytes" (the length of Steps)
  // and "steps", each step's ToJson in order (or "stepsError" with the fault's text).
  nlohmann::ordered_json ToJson() const override;

  // Steps = ToBytesStep(steps): absent for a null list.
  void SetProfile(const step::StepList* steps);
  void SetProfile(const step::StepList& steps) { SetProfile(&steps); }

  lang::TxRecord Transaction;
  std::optional<Bytes> Steps;  // absent in a new pack; present in a pack read from the wire
};

inline std::unique_ptr<ProfilePack> NewProfilePack() { return std::make_unique<ProfilePack>(); }

// "steps": the steps of `bytes` as JSON, or "stepsError" when they do not decode. Shared by the
// profile packs' ToJson.
void AddStepsJson(nlohmann::ordered_json& out, const std::optional<Bytes>& steps);

}  // namespace tarvek::pack
