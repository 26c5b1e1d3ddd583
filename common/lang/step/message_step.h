// MessageStep (code 7): a free message with a title and a description.
//
// Wire form after the common part: Hash, Time, Value, a decimal each, then Desc as a text.
// GetElapsed is 0: the step's own Time is not reported as a duration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/step/step.h"

namespace tarvek::step {

class MessageStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kMessage; }
  int32_t GetElapsed() const override { return 0; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Hash = 0;  // hash of the title
  int32_t Time = 0;  // ms
  int32_t Value = 0;
  std::string Desc;
};

std::shared_ptr<MessageStep> NewMessageStep();

}  // namespace tarvek::step
