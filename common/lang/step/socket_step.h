// SocketStep (code 5): a socket call (the web-socket event of the datagram intake).
//
// Wire form after the common part: IpAddr as a blob (empty when unknown), then Port, Elapsed
// and Error, a decimal each.
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/bytes.h"
#include "common/lang/step/step.h"

namespace tarvek::step {

class SocketStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kSocket; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  Bytes IpAddr;  // the 4 address bytes of the peer; empty when unknown
  int32_t Port = 0;
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // hash of the error, 0 for none
};

std::shared_ptr<SocketStep> NewSocketStep();

}  // namespace tarvek::step
