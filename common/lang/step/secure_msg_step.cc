/*
 * Moves a hidden message between the object, its wire form and JSON without revealing it: the
 * value passes through as opaque bytes, and Crc is carried along, not checked.
 */
#include "common/lang/step/secure_msg_step.h"

#include <nlohmann/json.hpp>

#include "common/lang/value/value_json.h"

namespace tarvek::step {

void SecureMsgStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteDecimal(Hash);
  out.WriteByte(Opt);
  out.WriteByte(Crc);
  out.WriteBlob(Value);
}

void SecureMsgStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  Hash = static_cast<int32_t>(in.ReadDecimal());
  Opt = in.ReadByte();
  Crc = in.ReadByte();
  Value = in.ReadBlob();
}

nlohmann::ordered_json SecureMsgStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Hash"] = Hash;
  j["Opt"] = Opt;
  j["Crc"] = Crc;
  // The hidden bytes need not be valid UTF-8, as a JSON string must be.
  j["Value"] = value::HexText(Value);
  return j;
}

std::shared_ptr<SecureMsgStep> NewSecureMsgStep() { return std::make_shared<SecureMsgStep>(); }

}  // namespace tarvek::step
