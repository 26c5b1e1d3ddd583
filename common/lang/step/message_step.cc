/*
 * Serialises a message step: the shared step fields, three decimals, then the description text.
 * Read must keep that order, as nothing in the stream names the fields.
 */
#include "common/lang/step/message_step.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void MessageStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteDecimal(Hash);
  out.WriteDecimal(Time);
  out.WriteDecimal(Value);
  out.WriteText(Desc);
}

void MessageStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  // The three numbers are 32-bit fields sent as decimals, so each is narrowed back on reading.
  Hash = static_cast<int32_t>(in.ReadDecimal());
  Time = static_cast<int32_t>(in.ReadDecimal());
  Value = static_cast<int32_t>(in.ReadDecimal());
  Desc = in.ReadText();
}

nlohmann::ordered_json MessageStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Hash"] = Hash;
  j["Time"] = Time;
  j["Value"] = Value;
  j["Desc"] = Desc;
  return j;
}

std::shared_ptr<MessageStep> NewMessageStep() { return std::make_shared<MessageStep>(); }

}  // namespace tarvek::step
