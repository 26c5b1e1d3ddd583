/*
 * Accumulates call counts and times for one outbound target and moves them to and from the wire.
 * The record keeps running sums, so records can be merged in any order and the deviation is worked
 * out only on request. A marker in the middle of the body tells the reader whether Service follows
 * at the end.
 */
#include "common/lang/service/httpc_rec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/base/arith.h"
#include "common/base/format.h"
#include "common/lang/service/deviation.h"

namespace tarvek::service {

// TimeStd is passed as the sum of squared times; it is not itself a deviation.
double HttpcRec::GetDeviation() const { return StdDeviation(CountTotal, TimeSum, TimeStd); }

void HttpcRec::Merge(const HttpcRec& o) {
  CountTotal = WrapAdd(CountTotal, o.CountTotal);
  CountError = WrapAdd(CountError, o.CountError);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  // Sums of squares can be added across records, which finished deviations could not.
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  TimeMax = std::max(TimeMax, o.TimeMax);
  // Needs a high starting value in TimeMin: a default of 0 would stay 0 against any positive time.
  TimeMin = std::min(TimeMin, o.TimeMin);
  if (Service == 0) Service = o.Service;
}

void HttpcRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Url);
  out.WriteInt(Host);
  out.WriteInt(Port);
  out.WriteDecimal(CountTotal);
  out.WriteDecimal(CountError);
  out.WriteDecimal(-1);
  out.WriteDecimal(TimeSum);
  out.WriteDecimal(TimeStd);
  out.WriteDecimal(TimeMin);
  out.WriteDecimal(TimeMax);
  out.WriteDecimal(Service);
}

HttpcRec& HttpcRec::Read(io::DataInputX& in) {
  Url = in.ReadInt();
  Host = in.ReadInt();
  Port = in.ReadInt();
  CountTotal = static_cast<int32_t>(in.ReadDecimal());
  CountError = static_cast<int32_t>(in.ReadDecimal());
  const int32_t form = static_cast<int32_t>(in.ReadDecimal());
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = static_cast<int32_t>(in.ReadDecimal());
  TimeMax = static_cast<int32_t>(in.ReadDecimal());
  // In the older form the record ends here, so reading a Service anyway would consume bytes that
  // belong to whatever follows.
  Service = form < 0 ? static_cast<int32_t>(in.ReadDecimal()) : 0;
  return *this;
}

std::string HttpcRec::ToString() const {
  return Sprintf(
      "HttpRec [url=%d, host=%d, port=%d, count_total=%d, count_error=%d, time_sum=%d, "
      "time_std=%d, time_min=%d, time_max=%d, service=%d]",
      Url, Host, Port, CountTotal, CountError, TimeSum, TimeStd, TimeMin, TimeMax, Service);
}

nlohmann::ordered_json HttpcRec::ToJson() const {
  return {{"Url", Url},
          {"Host", Host},
          {"Port", Port},
          {"CountTotal", CountTotal},
          {"CountError", CountError},
          {"TimeSum", TimeSum},
          {"TimeStd", TimeStd},
          {"TimeMin", TimeMin},
          {"TimeMax", TimeMax},
          {"Service", Service}};
}

}  // namespace tarvek::service
