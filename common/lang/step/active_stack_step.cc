/*
 * Serialises a stack-sample step: the shared step fields come first, then the sample's own two, in
 * the same order for writing and reading.
 */
#include "common/lang/step/active_stack_step.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void ActiveStackStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  // Seq has a fixed width here, unlike a decimal, so its size does not vary with its value.
  out.WriteLong(Seq);
  out.WriteBool(HasCallstack);
}

void ActiveStackStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  Seq = in.ReadLong();
  HasCallstack = in.ReadBool();
}

nlohmann::ordered_json ActiveStackStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Seq"] = Seq;
  j["HasCallstack"] = HasCallstack;
  return j;
}

std::shared_ptr<ActiveStackStep> NewActiveStackStep() {
  return std::make_shared<ActiveStackStep>();
}

}  // namespace tarvek::step
