/*
 * Accumulates, serialises and restores the statistics of one SQL text on one connection. Merge
 * adds up the sums that GetDeviation later works from, so the deviation is derived on demand and
 * not stored. Write and Read mirror each other field by field, with a form marker after CountError
 * that tells Read whether a Service value ends the body.
 */
#include "common/lang/service/sql_rec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/base/arith.h"
#include "common/lang/service/deviation.h"

namespace tarvek::service {

// Both halves pass through uint32_t so that a negative Sql cannot sign-extend over Dbc: Dbc 1 with
// Sql -1 gives 0x00000001FFFFFFFF, or 8589934591.
int64_t SqlRec::Key() const {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(Dbc)) << 32) |
                              static_cast<uint32_t>(Sql));
}

double SqlRec::GetDeviation() const { return StdDeviation(CountTotal, TimeSum, TimeStd); }

// SqlCrud stays as it is, along with the key fields.
void SqlRec::Merge(const SqlRec& o) {
  CountTotal = WrapAdd(CountTotal, o.CountTotal);
  CountError = WrapAdd(CountError, o.CountError);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  FetchCount = WrapAdd(FetchCount, o.FetchCount);
  FetchTime = WrapAdd(FetchTime, o.FetchTime);
  UpdateCount = WrapAdd(UpdateCount, o.UpdateCount);
  TimeMax = std::max(TimeMax, o.TimeMax);
  // A record started at 2147483647 takes the first real minimum: merging in 12 gives 12.
  TimeMin = std::min(TimeMin, o.TimeMin);
  if (Service == 0) Service = o.Service;
}

void SqlRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Dbc);
  out.WriteInt(Sql);
  out.WriteByte(SqlCrud);
  out.WriteDecimal(CountTotal);
  out.WriteDecimal(CountError);
  out.WriteDecimal(-1);
  out.WriteDecimal(TimeSum);
  out.WriteDecimal(TimeStd);
  out.WriteDecimal(TimeMin);
  out.WriteDecimal(TimeMax);
  out.WriteDecimal(FetchCount);
  out.WriteDecimal(FetchTime);
  out.WriteDecimal(UpdateCount);
  out.WriteDecimal(Service);
}

SqlRec& SqlRec::Read(io::DataInputX& in) {
  Dbc = in.ReadInt();
  Sql = in.ReadInt();
  SqlCrud = in.ReadByte();
  CountTotal = static_cast<int32_t>(in.ReadDecimal());
  CountError = static_cast<int32_t>(in.ReadDecimal());
  // The marker is kept until the end because the field it governs comes last.
  const int32_t form = static_cast<int32_t>(in.ReadDecimal());
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = static_cast<int32_t>(in.ReadDecimal());
  TimeMax = static_cast<int32_t>(in.ReadDecimal());
  FetchCount = in.ReadDecimal();
  FetchTime = in.ReadDecimal();
  UpdateCount = in.ReadDecimal();
  // Reading a Service from the older form would consume bytes that belong to whatever follows the
  // record.
  Service = form < 0 ? static_cast<int32_t>(in.ReadDecimal()) : 0;
  return *this;
}

nlohmann::ordered_json SqlRec::ToJson() const {
  return {{"Dbc", Dbc},
          {"Sql", Sql},
          {"SqlCrud", SqlCrud},
          {"CountTotal", CountTotal},
          {"CountError", CountError},
          {"TimeSum", TimeSum},
          {"TimeStd", TimeStd},
          {"TimeMin", TimeMin},
          {"TimeMax", TimeMax},
          {"FetchCount", FetchCount},
          {"FetchTime", FetchTime},
          {"UpdateCount", UpdateCount},
          {"Service", Service}};
}

}  // namespace tarvek::service
