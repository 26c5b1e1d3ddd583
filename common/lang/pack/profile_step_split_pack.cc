#include "common/lang/pack/profile_step_split_pack.h"

#include <nlohmann/json.hpp>

#include "common/base/fault.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/step/step_list.h"
#include "common/util/dateutil/date_util.h"

namespace tarvek::pack {

void ProfileStepSplitPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(0);
  out.WriteLong(Txid);
  out.WriteDecimal(Inx);
  out.WriteBlob(Steps ? ByteView(*Steps) : ByteView());
}

void ProfileStepSplitPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();
  Txid = in.ReadLong();
  Inx = in.ReadDecimal();
  Steps = in.ReadBlob();
  // The reader fills a number cut short with zeros (a blob length too); refuse such a pack
  // rather than hand out the zeros as content.
  if (in.Available() < 0) throw Fault("ProfileStepSplitPack: data ends inside the pack");
}

std::string ProfileStepSplitPack::ToString() const {
  return "Step " + header.ToString() + " time=" + dateutil::TimeStamp(header.Time) +
         " inx=" + std::to_string(Inx) + " step_bytes=" + std::to_string(Steps ? Steps->size() : 0);
}

nlohmann::ordered_json ProfileStepSplitPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Txid"] = Txid;
  out["Inx"] = Inx;
  AddStepsJson(out, Steps);
  return out;
}

ProfileStepSplitPack& ProfileStepSplitPack::SetProfile(const step::StepList* steps) {
  Steps = step::ToBytesStep(steps);
  return *this;
}

}  // namespace tarvek::pack
