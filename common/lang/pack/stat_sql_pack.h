// StatSqlPack (0x0a00): SqlRec records (sql_rec.h) in a records blob (stat_records_pack.h).
#pragma once

#include <memory>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/sql_rec.h"

namespace tarvek::pack {

class StatSqlPack final : public RecordListPack<StatSqlPack, service::SqlRec> {
 public:
  static constexpr int16_t kType = PACK_STAT_SQL;
  static constexpr std::string_view kName = "StatSqlPack";
  int16_t GetPackType() const override { return kType; }
  // The start of ToString.
  static constexpr std::string_view kTextPrefix = "StatSql";
};

inline std::unique_ptr<StatSqlPack> NewStatSqlPack() { return std::make_unique<StatSqlPack>(); }

}  // namespace tarvek::pack
