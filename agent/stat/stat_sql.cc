/*
 * Counts executions and fetches of a statement into one shared record. Both adders go through
 * Update, so either may create the record, and its fields change under the table's lock.
 */
#include "agent/stat/stat_sql.h"

#include <exception>
#include <string>

#include "agent/stat/timing_sender.h"
#include "common/base/arith.h"

namespace tarvek::agent::stat {

std::shared_ptr<service::SqlRec> StatSqlTraits::NewRec(const Key& key) {
  auto rec = std::make_shared<Rec>();
  rec->SetDbcSql(key.dbc, key.sql);
  rec->TimeMin = 2147483647;
  return rec;
}

void StatSql::AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error) {
  if (sql == 0) return;
  try {
    Update({dbc, sql}, [&](service::SqlRec& rec) { AddElapsed(rec, service, elapsed, error); });
  } catch (const std::exception& fault) {
    seams().print("KX531", std::string("StatSql.addSqlTime Error") + fault.what());
  }
}

// A fault here passes to the caller, unlike in AddSqlTime. If the fetch creates the record,
// TimeMin stays 2147483647 until an execution is added.
void StatSql::AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t fetch_ms) {
  if (sql == 0) return;
  Update({dbc, sql}, [&](service::SqlRec& rec) {
    rec.FetchCount = WrapAdd(rec.FetchCount, int64_t{rows});
    rec.FetchTime = WrapAdd(rec.FetchTime, fetch_ms);
  });
}

}  // namespace tarvek::agent::stat
