/*
 * Holds what the step kinds share: the option bits and the common head of the wire form and of the
 * JSON. A kind's Write, Read or ToJson calls the matching helper here first and then handles its
 * own fields.
 */
#include "common/lang/step/step.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

bool AbstractStep::IsTrue(int mask) const {
  // A mask of 0x102 tests the bit of value 2 alone, and 0x100 gives false.
  return (opt_ & static_cast<uint8_t>(mask & 0xff)) != 0;
}

void AbstractStep::SetTrue(int mask) { opt_ = static_cast<uint8_t>(opt_ | (mask & 0xff)); }

void AbstractStep::WriteCommon(io::DataOutputX& out) const {
  out.WriteDecimal(parent_);
  out.WriteDecimal(index_);
  out.WriteDecimal(start_time_);
}

void AbstractStep::ReadCommon(io::DataInputX& in) {
  parent_ = static_cast<int32_t>(in.ReadDecimal());
  index_ = static_cast<int32_t>(in.ReadDecimal());
  start_time_ = static_cast<int32_t>(in.ReadDecimal());
}

nlohmann::ordered_json AbstractStep::CommonJson() const {
  nlohmann::ordered_json j;
  j["StepType"] = GetStepType();
  j["Parent"] = parent_;
  j["Index"] = index_;
  j["StartTime"] = start_time_;
  return j;
}

}  // namespace tarvek::step
