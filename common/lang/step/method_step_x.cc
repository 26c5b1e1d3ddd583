/*
 * Moves a method call step to and from its wire form and out to JSON. Write and Read go through
 * the fields in one fixed order, and nothing in the bytes names them, so a field added or moved in
 * one must be added or moved in the other.
 */
#include "common/lang/step/method_step_x.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void MethodStepX::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  const bool texts = !Component.empty();
  out.WriteByte(texts ? 1 : 0);
  out.WriteDecimal(Hash);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(StartCpu);
  out.WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
  if (texts) {
    out.WriteText(Component);
    out.WriteText(Exception);
  }
}

void MethodStepX::Read(io::DataInputX& in) {
  ReadCommon(in);
  const uint8_t flag = in.ReadByte();
  Hash = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  StartCpu = static_cast<int32_t>(in.ReadDecimal());
  StartMem = static_cast<int32_t>(in.ReadDecimal());
  Stack = in.ReadIntArray();
  // With flag 0 both texts keep the values they had before the call, which are empty on a step
  // fresh from NewMethodStepX.
  if (flag != 0) {
    Component = in.ReadText();
    Exception = in.ReadText();
  }
}

nlohmann::ordered_json MethodStepX::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Hash"] = Hash;
  j["Elapsed"] = Elapsed;
  j["StartCpu"] = StartCpu;
  j["StartMem"] = StartMem;
  j["Stack"] = Stack;
  j["Component"] = Component;
  j["Exception"] = Exception;
  return j;
}

std::shared_ptr<MethodStepX> NewMethodStepX() { return std::make_shared<MethodStepX>(); }

}  // namespace tarvek::step
