// SecureMsgStep (code 15): a message whose value is hidden with the parameter key.
//
// Wire form after the common part: Hash as a decimal, Opt and Crc as one byte each, Value as a
// blob. GetElapsed is 0.
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/bytes.h"
#include "common/lang/step/step.h"

namespace tarvek::step {

class SecureMsgStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kSecureMsg; }
  int32_t GetElapsed() const override { return 0; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Hash = 0;  // hash of the title
  uint8_t Opt = 0;   // this kind's own option byte (not the common option bits); builders leave 0
  uint8_t Crc = 0;   // exclusive-or of all bytes of the value before hiding
  Bytes Value;       // the hidden value
};

std::shared_ptr<SecureMsgStep> NewSecureMsgStep();

}  // namespace tarvek::step
