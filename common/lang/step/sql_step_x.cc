/*
 * Moves an SQL step between its fields, its wire form and JSON. Single bytes, decimals, blobs and
 * an int array are mixed without tags, so Write and Read must match call for call; one call out of
 * place would make the rest of the step, and the steps after it in a list, be read from the wrong
 * offset.
 */
#include "common/lang/step/sql_step_x.h"

#include <nlohmann/json.hpp>

#include "common/lang/value/value_json.h"

namespace tarvek::step {

void SqlStepX::Write(io::DataOutputX& out) const {
  WriteCommon(out);
  out.WriteByte(0);
  out.WriteDecimal(Hash);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
  out.WriteByte(Xtype);
  out.WriteDecimal(Dbc);
  out.WriteBlob(P1);
  out.WriteBlob(P2);
  out.WriteByte(Pcrc);
  out.WriteDecimal(StartCpu);
  out.WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
}

void SqlStepX::Read(io::DataInputX& in) {
  ReadCommon(in);
  // Nothing depends on the layout number, but it must be consumed, or Hash would be read starting
  // from this byte.
  in.ReadByte();
  Hash = static_cast<int32_t>(in.ReadDecimal());
  Elapsed = static_cast<int32_t>(in.ReadDecimal());
  Error = in.ReadDecimal();
  Xtype = in.ReadByte();
  Dbc = static_cast<int32_t>(in.ReadDecimal());
  P1 = in.ReadBlob();
  P2 = in.ReadBlob();
  Pcrc = in.ReadByte();
  StartCpu = static_cast<int32_t>(in.ReadDecimal());
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
}

nlohmann::ordered_json SqlStepX::ToJson() const {
  nlohmann::ordered_json j = CommonJson();
  j["Hash"] = Hash;
  j["Elapsed"] = Elapsed;
  j["Error"] = Error;
  j["Xtype"] = Xtype;
  j["Dbc"] = Dbc;
  j["P1"] = value::HexText(P1);
  j["P2"] = value::HexText(P2);
  j["Pcrc"] = Pcrc;
  j["StartCpu"] = StartCpu;
  j["StartMem"] = StartMem;
  j["Stack"] = Stack;
  return j;
}

std::shared_ptr<SqlStepX> NewSqlStepX() { return std::make_shared<SqlStepX>(); }

}  // namespace tarvek::step
