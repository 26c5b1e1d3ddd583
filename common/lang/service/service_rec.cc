/*
 * Folds one service record into another, serialises a record and prints it as text. Merge
 * accumulates in place with wrapping sums, a minimum and a maximum, and hands the two breakdown
 * maps to MergeTimeCountMap. Write sends the figures in a fixed order with no version byte, then
 * the maps. The fields are listed by hand in all three methods, so a new one has to be added to
 * each.
 */
#include "common/lang/service/service_rec.h"

#include <algorithm>

#include "common/base/arith.h"
#include "common/base/format.h"

namespace tarvek::service {

// Hash is neither compared nor changed, so the caller must pair records of the same service. The
// other record is left untouched.
void ServiceRec::Merge(const ServiceRec& o) {
  Profiled = Profiled || o.Profiled;
  Count = WrapAdd(Count, o.Count);
  Error = WrapAdd(Error, o.Error);
  Actived = WrapAdd(Actived, o.Actived);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  // TimeStd is an accumulator like TimeSum, so two records combine by plain addition, without
  // averaging.
  TimeStd = WrapAdd(TimeStd, o.TimeStd);
  TimeMin = std::min(TimeMin, o.TimeMin);
  TimeMax = std::max(TimeMax, o.TimeMax);
  SqlCount = WrapAdd(SqlCount, o.SqlCount);
  SqlTime = WrapAdd(SqlTime, o.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, o.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, o.SqlFetchTime);
  SqlUpdateRecord = WrapAdd(SqlUpdateRecord, o.SqlUpdateRecord);
  SqlCommitCount = WrapAdd(SqlCommitCount, o.SqlCommitCount);
  SqlSelect = WrapAdd(SqlSelect, o.SqlSelect);
  SqlUpdate = WrapAdd(SqlUpdate, o.SqlUpdate);
  SqlDelete = WrapAdd(SqlDelete, o.SqlDelete);
  SqlInsert = WrapAdd(SqlInsert, o.SqlInsert);
  SqlOthers = WrapAdd(SqlOthers, o.SqlOthers);
  HttpcCount = WrapAdd(HttpcCount, o.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, o.HttpcTime);
  MallocSum = WrapAdd(MallocSum, o.MallocSum);
  CpuSum = WrapAdd(CpuSum, o.CpuSum);
  Status200 = WrapAdd(Status200, o.Status200);
  Status300 = WrapAdd(Status300, o.Status300);
  Status400 = WrapAdd(Status400, o.Status400);
  Status500 = WrapAdd(Status500, o.Status500);
  MergeTimeCountMap(SqlMap, o.SqlMap.get());
  MergeTimeCountMap(HttpcMap, o.HttpcMap.get());
}

// With no version byte or field tags, position alone identifies a value: inserting or moving one
// shifts the meaning of those after it.
void ServiceRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Hash);
  out.WriteBool(Profiled);
  // The elements of the braced list must share one type for the loop to compile, hence the
  // widening of the 32-bit fields. The brace form int64_t{...} also rejects a narrowing
  // conversion.
  for (int64_t v : {int64_t{Count},
                    int64_t{Error},
                    int64_t{Actived},
                    TimeSum,
                    TimeStd,
                    int64_t{TimeMin},
                    int64_t{TimeMax},
                    int64_t{SqlCount},
                    SqlTime,
                    int64_t{SqlFetch},
                    SqlFetchTime,
                    int64_t{SqlUpdateRecord},
                    int64_t{SqlCommitCount},
                    int64_t{SqlSelect},
                    int64_t{SqlUpdate},
                    int64_t{SqlDelete},
                    int64_t{SqlInsert},
                    int64_t{SqlOthers},
                    int64_t{HttpcCount},
                    HttpcTime,
                    MallocSum,
                    CpuSum,
                    int64_t{Status200},
                    int64_t{Status300},
                    int64_t{Status400},
                    int64_t{Status500}}) {
    out.WriteDecimal(v);
  }
  // An absent map still writes its zero count, which keeps HttpcMap at a findable place after
  // SqlMap.
  WriteTimeCountMap(out, SqlMap.get());
  WriteTimeCountMap(out, HttpcMap.get());
}

// The maps appear as entry counts, 0 when absent. The arguments must follow the order of the
// placeholders.
std::string ServiceRec::ToString() const {
  return Sprintf(
      "ServiceRec [hash=%d, profiled=%v, count=%d, error=%d, actived=%d, time_sum=%d, "
      "time_std=%d, time_min=%d, time_max=%d, sql_count=%d, sql_time=%d, sql_fetch=%d, "
      "sql_fetch_time=%d, sql_update_record=%d, sql_commit_count=%d, sql_select=%d, "
      "sql_update=%d, sql_delete=%d, sql_insert=%d, sql_others=%d, httpc_count=%d, "
      "httpc_time=%d, malloc_sum=%d, cpu_sum=%d, status200=%d, status300=%d, status400=%d, "
      "status500=%d, sqlMap=%d, httpcMap=%d]",
      Hash, Profiled, Count, Error, Actived, TimeSum, TimeStd, TimeMin, TimeMax, SqlCount, SqlTime,
      SqlFetch, SqlFetchTime, SqlUpdateRecord, SqlCommitCount, SqlSelect, SqlUpdate, SqlDelete,
      SqlInsert, SqlOthers, HttpcCount, HttpcTime, MallocSum, CpuSum, Status200, Status300,
      Status400, Status500, SqlMap ? SqlMap->Size() : 0, HttpcMap ? HttpcMap->Size() : 0);
}

}  // namespace tarvek::service
