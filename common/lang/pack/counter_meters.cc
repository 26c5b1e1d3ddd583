/*
 * Renders the meter records as text and JSON, the SQL and HTTP forms building on TxMeter's. These
 * methods are not virtual, so a call through a TxMeter pointer shows just the base fields.
 */
#include "common/lang/pack/counter_meters.h"

#include <nlohmann/json.hpp>

#include "common/base/format.h"

namespace tarvek::pack {

std::string TxMeter::ToString() const {
  return Sprintf("[time= %d , count= %d , error= %d , actx= %d ]\n", Time, Count, Error, Actx);
}

nlohmann::ordered_json TxMeter::ToJson() const {
  return {{"Time", Time}, {"Count", Count}, {"Error", Error}, {"Actx", Actx}};
}

// TxMeter's text already ends in a newline, so this ends in two.
std::string HttpcMeter::ToString() const { return "HttpcMeter " + TxMeter::ToString() + "\n"; }

std::string SqlMeter::ToString() const {
  return Sprintf("SqlMeter [fetch_count= %d , fetch_time= %d ] ", FetchCount, FetchTime) +
         TxMeter::ToString() + "\n";
}

nlohmann::ordered_json SqlMeter::ToJson() const {
  nlohmann::ordered_json out = TxMeter::ToJson();
  out["FetchCount"] = FetchCount;
  out["FetchTime"] = FetchTime;
  return out;
}

}  // namespace tarvek::pack
