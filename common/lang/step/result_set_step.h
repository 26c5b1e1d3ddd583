// ResultSetStep (code 3): rows fetched from a result set.
//
// Wire form after the common part: Dbc, SqlHash, Elapsed, Fetch, a decimal each.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/step/step.h"

namespace tarvek::step {

class ResultSetStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kResultSet; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Dbc = 0;      // hash of the connection text
  int32_t SqlHash = 0;  // hash of the normalised SQL text
  int32_t Elapsed = 0;  // ms
  int32_t Fetch = 0;    // rows fetched
};

std::shared_ptr<ResultSetStep> NewResultSetStep();

}  // namespace tarvek::step
