// StatSql: the SQL statements of the current statistics period, one SqlRec per (connection hash,
// SQL hash), keyed by the connection hash in the high 32 bits and the SQL hash (unsigned) in the
// low 32 bits.
//
// The table holds at most stat_sql_max_count records (0 or less: no bound). A new pair beyond
// that is refused until the next Send empties the table; the pairs it holds keep counting. The
// maximum is read at creation and again by Run (the configuration observer "StatSql").
//
// Send(time) moves the records, in table order, into one StatSqlPack stamped with time and hands
// it to the send seam; an empty table sends nothing. A fault there is logged "KX532" and the
// period's records are lost.
//
// One mutex guards the table, every change of a record and the swap of Send; the pack is built
// from the table taken out after the lock is released. It is a leaf lock: only the map's own lock
// is taken inside it, and the seams run outside it.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/stat/stat_seams.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/lang/service/sql_rec.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::stat {

class StatSql {
 public:
  using Map = hmap::LongKeyLinkedMap<std::shared_ptr<service::SqlRec>>;

  // config, send and print are required (the constructor CHECKs them).
  explicit StatSql(StatSeams seams);

  // One execution of the statement: CountTotal + 1, TimeSum + elapsed, TimeStd + elapsed x
  // elapsed (64-bit sums that wrap), TimeMin and TimeMax moved to take elapsed in, CountError + 1
  // when error, Service = service. Nothing for sql 0 or a refused pair. A fault is logged "KX531".
  void AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error)
      EXCLUDES(mu_);
  // Fetched rows of the statement: FetchCount + rows, FetchTime + fetch_ms (wrapping). Nothing
  // for sql 0 or a refused pair.
  void AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t fetch_ms) EXCLUDES(mu_);

  void Send(int64_t time) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // The configuration observer: the maximum becomes stat_sql_max_count, for the next lookup.
  void Run() EXCLUDES(mu_);

 private:
  // The pair's record, made (Dbc, Sql, TimeMin 2147483647) when absent and the table has room;
  // nullptr when it is full.
  service::SqlRec* FindOrAdd(int32_t dbc, int32_t sql) REQUIRES(mu_);
  static std::shared_ptr<Map> NewMap();

  const StatSeams seams_;
  Mutex mu_;
  std::shared_ptr<Map> table_ GUARDED_BY(mu_);
  int32_t max_ GUARDED_BY(mu_) = 0;
};

// The process-wide table (ProcessStatSeams), registered as the observer "StatSql". Never
// destroyed; the agent's TimingSender flushes it.
StatSql& GetInstanceStatSql();

}  // namespace tarvek::agent::stat
