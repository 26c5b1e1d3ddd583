/*
 * Carries the numbers of a fetch between the step object, its wire form and JSON. The decimals
 * bear no names, so Read must take them in the order in which Write puts them.
 */
#include "common/lang/step/result_set_step.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void ResultSetStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteDecimal(Dbc);
  out.WriteDecimal(SqlHash);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Fetch);
}

void ResultSetStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  // Decimals are read as 64-bit numbers; the cast loses nothing for a value that was written from
  // a 32-bit field.
  Dbc = static_cast<int32_t>(in.ReadDecimal());
  SqlHash = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  Fetch = static_cast<int32_t>(in.ReadDecimal());
}

nlohmann::ordered_json ResultSetStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Dbc"] = Dbc;
  j["SqlHash"] = SqlHash;
  j["Elapsed"] = Elapsed;
  j["Fetch"] = Fetch;
  return j;
}

std::shared_ptr<ResultSetStep> NewResultSetStep() { return std::make_shared<ResultSetStep>(); }

}  // namespace tarvek::step
