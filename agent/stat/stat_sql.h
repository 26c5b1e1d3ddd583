// StatSql: the SQL statements of the current statistics period, one SqlRec per (connection hash,
// SQL hash), keyed by the connection hash in the high 32 bits and the SQL hash (unsigned) in the
// low 32 bits.
//
// A StatTable (stat_table.h): at most stat_sql_max_count records, the configuration observer
// "StatSql"; Send(time) hands one StatSqlPack to the send seam, and a fault there is logged
// "KX532" and the period's records are lost.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/config/config.h"
#include "agent/stat/stat_seams.h"
#include "agent/stat/stat_table.h"
#include "common/lang/pack/stat_sql_pack.h"
#include "common/lang/service/sql_rec.h"
#include "common/util/hmap/long_key_linked_map.h"

namespace tarvek::agent::stat {

struct StatSqlTraits {
  static constexpr std::string_view kName = "StatSql";
  struct Key {
    int32_t dbc;
    int32_t sql;
  };
  using Rec = service::SqlRec;
  using Map = hmap::LongKeyLinkedMap<std::shared_ptr<Rec>>;
  static constexpr int32_t kBuckets = 101;
  static constexpr float kLoadFactor = 0.75f;
  static constexpr std::string_view kSendFaultCode = "KX532";
  static constexpr std::string_view kSendFaultText = "StatSql.Send Error";

  static int64_t MapKey(const Key& key) { return Rec().SetDbcSql(key.dbc, key.sql).Key(); }
  // (Dbc, Sql, TimeMin 2147483647)
  static std::shared_ptr<Rec> NewRec(const Key& key);
  static int32_t Limit(const config::Config& config) { return config.StatSqlMaxCount; }
  static std::unique_ptr<pack::StatSqlPack> NewPack(const StatSeams&) {
    return pack::NewStatSqlPack();
  }
};

class StatSql final : public StatTable<StatSqlTraits> {
 public:
  using StatTable::StatTable;

  // One execution of the statement (AddElapsed). Nothing for sql 0 or a refused pair. A fault is
  // logged "KX531".
  void AddSqlTime(int32_t service, int32_t dbc, int32_t sql, int32_t elapsed, bool error);
  // Fetched rows of the statement: FetchCount + rows, FetchTime + fetch_ms (wrapping). Nothing
  // for sql 0 or a refused pair.
  void AddFetch(int32_t dbc, int32_t sql, int32_t rows, int64_t fetch_ms);
};

}  // namespace tarvek::agent::stat
