// StatSqlPack (0x0a00): SqlRec records (sql_rec.h) in a records blob (stat_records_pack.h).
#pragma once

#include <memory>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/sql_rec.h"

namespace tarvek::pack {

class StatSqlPack final : public RecordListPack<StatSqlPack, service::SqlRec> {
 public:
  static constexpr const char* kName = "StatSql";
  int16_t GetPackType() const override { return PACK_STAT_SQL; }
};

inline std::shared_ptr<StatSqlPack> NewStatSqlPack() { return std::make_shared<StatSqlPack>(); }

}  // namespace tarvek::pack
