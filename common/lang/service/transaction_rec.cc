/*
 * Accumulates the statistics of one service and moves them through a versioned binary form. Merge
 * builds on MergeForStat and adds the profiled flag and the SQL and outbound-call maps.
 * WriteTransactionRec and ReadTransactionRec share one layout: a base body, then blocks that later
 * versions append. The two functions must change together, since the version byte alone tells the
 * reader where a record ends.
 */
#include "common/lang/service/transaction_rec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/base/arith.h"
#include "common/base/fault.h"
#include "common/base/format.h"

namespace tarvek::service {

// Works on the numeric totals alone and touches no map, so it allocates nothing for the
// breakdowns. Hash is not compared; the caller matches the records.
void TransactionRec::MergeForStat(const TransactionRec& o) {
  Count = WrapAdd(Count, o.Count);
  Error = WrapAdd(Error, o.Error);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  SqlCount = WrapAdd(SqlCount, o.SqlCount);
  SqlTime = WrapAdd(SqlTime, o.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, o.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, o.SqlFetchTime);
  HttpcCount = WrapAdd(HttpcCount, o.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, o.HttpcTime);
  MallocSum = WrapAdd(MallocSum, o.MallocSum);
  CpuSum = WrapAdd(CpuSum, o.CpuSum);
  TimeMax = std::max(TimeMax, o.TimeMax);
}

// The maps are folded by copying, so later changes to this record's cells do not reach the other
// record.
void TransactionRec::Merge(const TransactionRec& o) {
  Profiled = Profiled || o.Profiled;
  MergeForStat(o);
  MergeTimeCountMap(SqlMap, o.SqlMap.get());
  MergeTimeCountMap(HttpcMap, o.HttpcMap.get());
}

// Prints the maps as sizes, 0 when absent; ToJson gives their contents.
std::string TransactionRec::ToString() const {
  return Sprintf(
      "TransactionRec [hash=%d, profiled=%v, count=%d, error=%d, time_sum=%d, time_max=%d, "
      "sql_count=%d, sql_time=%d, sql_fetch=%d, sql_fetch_time=%d, httpc_count=%d, "
      "httpc_time=%d, malloc_sum=%d, cpu_sum=%d, sqlMap=%d, httpcMap=%d, apdex_satisfied=%d, "
      "apdex_tolerated=%d, time_min=%d, time_std=%d]",
      Hash, Profiled, Count, Error, TimeSum, TimeMax, SqlCount, SqlTime, SqlFetch, SqlFetchTime,
      HttpcCount, HttpcTime, MallocSum, CpuSum, SqlMap ? SqlMap->Size() : 0,
      HttpcMap ? HttpcMap->Size() : 0, ApdexSatisfied, ApdexTolerated, TimeMin, TimeStd);
}

// Profiled is left out here, as it is from the binary form. An absent map appears as null.
nlohmann::ordered_json TransactionRec::ToJson() const {
  return {{"Hash", Hash},
          {"Count", Count},
          {"Error", Error},
          {"TimeSum", TimeSum},
          {"TimeMax", TimeMax},
          {"SqlCount", SqlCount},
          {"SqlTime", SqlTime},
          {"SqlFetch", SqlFetch},
          {"SqlFetchTime", SqlFetchTime},
          {"HttpcCount", HttpcCount},
          {"HttpcTime", HttpcTime},
          {"MallocSum", MallocSum},
          {"CpuSum", CpuSum},
          {"SqlMap", TimeCountMapToJson(SqlMap.get())},
          {"HttpcMap", TimeCountMapToJson(HttpcMap.get())},
          {"ApdexSatisfied", ApdexSatisfied},
          {"ApdexTolerated", ApdexTolerated},
          {"TimeMin", TimeMin},
          {"TimeStd", TimeStd}};
}

void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& r, uint8_t version) {
  // The byte names the layout written: a reader takes the fields of that version and no more.
  version = std::clamp<uint8_t>(version, 2, kTransactionRecVersion);
  // Hash precedes the version byte, so a reader has to take four bytes before it can tell the
  // layout.
  out.WriteInt(r.Hash);
  out.WriteByte(version);
  out.WriteDecimal(r.Count);
  out.WriteDecimal(r.Error);
  out.WriteDecimal(r.TimeSum);
  out.WriteDecimal(r.TimeMax);
  out.WriteDecimal(r.SqlCount);
  out.WriteDecimal(r.SqlTime);
  out.WriteDecimal(r.SqlFetch);
  out.WriteDecimal(r.SqlFetchTime);
  out.WriteDecimal(r.HttpcCount);
  out.WriteDecimal(r.HttpcTime);
  out.WriteDecimal(r.MallocSum);
  out.WriteDecimal(r.CpuSum);
  // The maps belong to the base body and are written in every version; an absent one takes a zero
  // count.
  WriteTimeCountMap(out, r.SqlMap.get());
  WriteTimeCountMap(out, r.HttpcMap.get());
  // The blocks are cumulative: version 2 writes neither, version 3 the apdex pair, version 4 both.
  // A further block belongs after these, under its own version test, so that the older layouts
  // stay unchanged.
  if (version >= 3) {
    out.WriteDecimal(r.ApdexSatisfied);
    out.WriteDecimal(r.ApdexTolerated);
  }
  if (version >= 4) {
    out.WriteDecimal(r.TimeMin);
    out.WriteDecimal(r.TimeStd);
  }
}

std::shared_ptr<TransactionRec> ReadTransactionRec(io::DataInputX& in) {
  auto r = std::make_shared<TransactionRec>();
  r->Hash = in.ReadInt();
  const uint8_t version = in.ReadByte();
  // Hash and the version byte are already consumed when this faults, so the stream is not left at
  // the start of the record.
  if (version < 2) throw Fault("not supported for a old version");
  // The cast keeps the low 32 bits of the decimal, which restores any value written from a 32-bit
  // field, negative ones included.
  r->Count = static_cast<int32_t>(in.ReadDecimal());
  r->Error = static_cast<int32_t>(in.ReadDecimal());
  r->TimeSum = in.ReadDecimal();
  r->TimeMax = static_cast<int32_t>(in.ReadDecimal());
  r->SqlCount = static_cast<int32_t>(in.ReadDecimal());
  r->SqlTime = in.ReadDecimal();
  r->SqlFetch = static_cast<int32_t>(in.ReadDecimal());
  r->SqlFetchTime = in.ReadDecimal();
  r->HttpcCount = static_cast<int32_t>(in.ReadDecimal());
  r->HttpcTime = in.ReadDecimal();
  r->MallocSum = in.ReadDecimal();
  r->CpuSum = in.ReadDecimal();
  r->SqlMap = ReadTimeCountMap(in);
  r->HttpcMap = ReadTimeCountMap(in);
  // Fields that the version lacks keep their default of 0, so a 0 in them can also mean that the
  // record was older.
  if (version >= 3) {
    r->ApdexSatisfied = static_cast<int32_t>(in.ReadDecimal());
    r->ApdexTolerated = static_cast<int32_t>(in.ReadDecimal());
  }
  if (version >= 4) {
    r->TimeMin = static_cast<int32_t>(in.ReadDecimal());
    r->TimeStd = in.ReadDecimal();
  }
  return r;
}

}  // namespace tarvek::service
