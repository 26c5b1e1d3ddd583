// DBCStep (code 8): the opening of a database connection.
//
// Wire form after the common part: Hash, Elapsed, Error, a decimal each.
#pragma once

#include <cstdint>
#include <memory>

#include "common/lang/step/step.h"

namespace tarvek::step {

class DBCStep final : public AbstractStep {
 public:
  uint8_t GetStepType() const override { return kDbc; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  nlohmann::ordered_json ToJson() const override;

  int32_t Hash = 0;     // hash of the connection text
  int32_t Elapsed = 0;  // ms
  int32_t Error = 0;    // hash of the error, 0 for none
};

std::shared_ptr<DBCStep> NewDBCStep();

}  // namespace tarvek::step
