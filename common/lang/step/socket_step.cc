/*
 * Writes and reads a socket call in one fixed field order and renders it as JSON. The address is a
 * blob with its own length, so an empty one still leaves the decimals after it in place.
 */
#include "common/lang/step/socket_step.h"

#include <nlohmann/json.hpp>

#include "common/lang/value/value_json.h"

namespace tarvek::step {

void SocketStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteBlob(IpAddr);
  out.WriteDecimal(Port);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
}

void SocketStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  IpAddr = in.ReadBlob();
  Port = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  // Error is 64 bits wide, so it is taken without the narrowing cast.
  Error = in.ReadDecimal();
}

nlohmann::ordered_json SocketStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["IpAddr"] = value::HexText(IpAddr);
  j["Port"] = Port;
  j["Elapsed"] = Elapsed;
  j["Error"] = Error;
  return j;
}

std::shared_ptr<SocketStep> NewSocketStep() { return std::make_shared<SocketStep>(); }

}  // namespace tarvek::step
