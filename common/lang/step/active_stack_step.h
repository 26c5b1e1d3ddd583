// ActiveStackStep (code 6): a stack sample taken while the transaction ran.
//
// Wire form after the common part: Seq as 8 fixed bytes, HasCallstack as a boolean byte (read
// as true only for 1). GetElapsed is 0.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/step/step.h"

namespace tarvek::step {

class ActiveStackStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kActiveStack; }
  int32_t GetElapsed() const override { return 0; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int64_t Seq = 0;            // sequence number of the sample
  bool HasCallstack = false;  // the builder sets it
};

std::shared_ptr<ActiveStackStep> NewActiveStackStep();

}  // namespace tarvek::step
