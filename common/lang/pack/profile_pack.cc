#include "common/lang/pack/profile_pack.h"

#include <nlohmann/json.hpp>

#include "common/base/fault.h"
#include "common/lang/step/step_list.h"

namespace tarvek::pack {

void ProfilePack::Write(io::DataOutputX& out) const {
  header.Write(out);
  Transaction.Write(out);
  out.WriteBlob(Steps ? ByteView(*Steps) : ByteView());
}

void ProfilePack::Read(io::DataInputX& in) {
  header.Read(in);
  Transaction = lang::TxRecord{};
  Transaction.Read(in);
  Steps = in.ReadBlob();
  // The reader fills a number cut short with zeros (a blob length too); refuse such a pack
  // rather than hand out the zeros as content.
  if (in.Available() < 0) throw Fault("ProfilePack: data ends inside the pack");
}

nlohmann::ordered_json ProfilePack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Transaction"] = Transaction.ToJson();
  AddStepsJson(out, Steps);
  return out;
}

void ProfilePack::SetProfile(const step::StepList* steps) { Steps = step::ToBytesStep(steps); }

void AddStepsJson(nlohmann::ordered_json& out, const std::optional<Bytes>& steps) {
  out["StepsBytes"] = steps ? steps->size() : 0;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (steps) {
      for (const step::StepPtr& s : step::ToStepList(*steps)) list.push_back(s->ToJson());
    }
    out["steps"] = std::move(list);
  } catch (const Fault& f) {
    PutDecodeFault(out, "stepsError", f);
  }
}

}  // namespace tarvek::pack
