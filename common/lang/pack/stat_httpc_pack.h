// StatHttpcPack (0x0b00): HttpcRec records (httpc_rec.h) in a records blob (stat_records_pack.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/httpc_rec.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

class StatHttpcPack final : public StatRecordsPack<int32_t> {
 public:
  int16_t GetPackType() const override { return PACK_STAT_HTTPC; }
  // "StatHttpc " + the header's text + ",records=<n>,bytes=<len>"
  std::string ToString() const override;
  // The header fields, "RecordCount", "RecordsBytes" and "records", or "recordsError".
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<HttpcRec>), replacing
  // any earlier ones.
  StatHttpcPack& SetRecords(int64_t n, hmap::Enumeration& records);
  StatHttpcPack& SetRecordsList(std::span<const std::shared_ptr<service::HttpcRec>> list);
  // The decoded records; empty when the pack has no Records. Faults on a blob that ends early.
  std::vector<std::shared_ptr<service::HttpcRec>> GetRecords() const;
};

inline std::shared_ptr<StatHttpcPack> NewStatHttpcPack() {
  return std::make_shared<StatHttpcPack>();
}

}  // namespace tarvek::pack
