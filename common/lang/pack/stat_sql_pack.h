// StatSqlPack (0x0a00): SqlRec records (sql_rec.h) in a records blob (stat_records_pack.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/sql_rec.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

class StatSqlPack final : public StatRecordsPack<int32_t> {
 public:
  int16_t GetPackType() const override { return PACK_STAT_SQL; }
  // "StatSql " + the header's text + ",records=<n>,bytes=<len>"
  std::string ToString() const override;
  // The header fields, "RecordCount", "RecordsBytes" and "records", or "recordsError".
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<SqlRec>), replacing
  // any earlier ones.
  StatSqlPack& SetRecords(int64_t n, hmap::Enumeration& records);
  StatSqlPack& SetRecordsList(std::span<const std::shared_ptr<service::SqlRec>> list);
  // The decoded records; empty when the pack has no Records. Faults on a blob that ends early.
  std::vector<std::shared_ptr<service::SqlRec>> GetRecords() const;
};

inline std::shared_ptr<StatSqlPack> NewStatSqlPack() { return std::make_shared<StatSqlPack>(); }

}  // namespace tarvek::pack
