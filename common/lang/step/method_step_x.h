// MethodStepX (code 17): a method call.
//
// Wire form after the common part:
//   flag          1 byte: 1 when Component is not empty, else 0
//   Hash, Elapsed, StartCpu, StartMem    a decimal each
//   Stack         int array (16-bit count, 4 bytes per hash)
//   Component, Exception                 texts, only when the flag is 1
// So an Exception on a step without a Component is not written. The reader takes any flag
// other than 0 as "texts follow".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/step/step.h"

namespace tarvek::step {

class MethodStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kMethodX; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Hash = 0;            // hash of the method text
  int32_t Elapsed = 0;         // ms
  int32_t StartCpu = 0;        // CPU time used since the transaction start, at the step's start
  int32_t StartMem = 0;        // memory allocated since the transaction start
  std::vector<int32_t> Stack;  // hashes of the stack lines
  std::string Component;
  std::string Exception;
};

std::shared_ptr<MethodStepX> NewMethodStepX();

}  // namespace tarvek::step
