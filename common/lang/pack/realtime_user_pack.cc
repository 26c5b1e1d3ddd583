/*
 * Carries one blob, Logbits, behind the common header, and shows it in JSON as hex text.
 */
#include "common/lang/pack/realtime_user_pack.h"

#include "common/base/fault.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

void RealtimeUserPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteBlob(Logbits);
}

void RealtimeUserPack::Read(io::DataInputX& in) {
  header.Read(in);
  Logbits = in.ReadBlob();
  // A negative count means the reads ran past the end of the input, so the pack is refused.
  if (in.Available() < 0) throw Fault("RealtimeUserPack: data ends inside the pack");
}

nlohmann::ordered_json RealtimeUserPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Logbits"] = value::HexText(Logbits);
  return out;
}

}  // namespace tarvek::pack
