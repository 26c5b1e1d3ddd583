// HttpcStepX (code 19): an outbound HTTP call.
//
// Wire form after the common part:
//   Version       1 byte
//   Url, Elapsed, Error, Host, Port, Status, StartCpu, StartMem    a decimal each, in this order
//   Stack         int array (16-bit count, 4 bytes per hash)
//   tail by Version:  1: one decimal 0 (read and not kept)
//                     2: StepId as a decimal, then Driver, OriginUrl, Param as texts
//                     any other: nothing
// A new step has Version 2, the only version the builders write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lang/step/step.h"

namespace tarvek::step {

class HttpcStepX final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kHttpcX; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  uint8_t Version = 2;
  int32_t Url = 0;      // hash of the normalised URL path
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // hash of the error, 0 for none
  int32_t Host = 0;     // hash of the host name
  int32_t Port = 0;
  int32_t Status = 0;  // HTTP status
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of the stack lines
  int64_t StepId = 0;          // ties the call to the called service's transaction (version 2)
  std::string Driver;          // version 2
  std::string OriginUrl;       // version 2
  std::string Param;           // version 2
};

std::shared_ptr<HttpcStepX> NewHttpcStepX();

}  // namespace tarvek::step
