/*
 * Serialises a connection-opening step as the shared step fields followed by three decimals, which
 * Read takes back in the same order.
 */
#include "common/lang/step/dbc_step.h"

#include <nlohmann/json.hpp>

namespace tarvek::step {

void DBCStep::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteDecimal(Hash);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
}

void DBCStep::Read(io::DataInputX& in) {
  ReadCommon(in);
  // Decimals arrive as 64-bit values; narrowing restores the 32-bit hash, including a negative
  // one.
  Hash = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  Error = static_cast<int32_t>(in.ReadDecimal());
}

nlohmann::ordered_json DBCStep::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Hash"] = Hash;
  j["Elapsed"] = Elapsed;
  j["Error"] = Error;
  return j;
}

std::shared_ptr<DBCStep> NewDBCStep() { return std::make_shared<DBCStep>(); }

}  // namespace tarvek::step
