/*
 * Serialises an outbound HTTP call step whose layout depends on its own Version field. Write and
 * Read handle the shared step fields, then Version and a common body, then a tail chosen by
 * Version. ToJson applies the same choice to the version 2 fields.
 */
#include "common/lang/step/httpc_step_x.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void HttpcStepX::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteByte(Version);
  out.WriteDecimal(Url);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
  out.WriteDecimal(Host);
  out.WriteDecimal(Port);
  out.WriteDecimal(Status);
  out.WriteDecimal(StartCpu);
  out.WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
  // The tail follows the current Version, so a step set to 1 loses StepId and the three texts when
  // written.
  if (Version == 1) {
    out.WriteDecimal(0);
  } else if (Version == 2) {
    out.WriteDecimal(StepId);
    out.WriteText(Driver);
    out.WriteText(OriginUrl);
    out.WriteText(Param);
  }
}

void HttpcStepX::Read(io::DataInputX& in) {
  ReadCommon(in);
  Version = in.ReadByte();
  Url = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  // Error stays 64-bit, unlike the hashes around it, so it is not narrowed.
  Error = in.ReadDecimal();
  Host = static_cast<int32_t>(in.ReadDecimal());
  Port = static_cast<int32_t>(in.ReadDecimal());
  Status = static_cast<int32_t>(in.ReadDecimal());
  StartCpu = static_cast<int32_t>(in.ReadDecimal());
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
  if (Version == 1) {
    // The value is dropped, but it must be consumed so that the next read starts after this step.
    in.ReadDecimal();
  } else if (Version == 2) {
    StepId = in.ReadDecimal();
    Driver = in.ReadText();
    OriginUrl = in.ReadText();
    Param = in.ReadText();
  }
}

nlohmann::ordered_json HttpcStepX::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Version"] = Version;
  j["Url"] = Url;
  j["Elapsed"] = Elapsed;
  j["Error"] = Error;
  j["Host"] = Host;
  j["Port"] = Port;
  j["Status"] = Status;
  j["StartCpu"] = StartCpu;
  j["StartMem"] = StartMem;
  j["Stack"] = Stack;
  if (Version == 2) {
    j["StepId"] = StepId;
    j["Driver"] = Driver;
    j["OriginUrl"] = OriginUrl;
    j["Param"] = Param;
  }
  return j;
}

std::shared_ptr<HttpcStepX> NewHttpcStepX() { return std::make_shared<HttpcStepX>(); }

}  // namespace tarvek::step
