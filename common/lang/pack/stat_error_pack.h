// StatErrorPack (0x0c00): ErrorRec records (error_rec.h) in a records blob
// (stat_records_pack.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/error_rec.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

class StatErrorPack final : public StatRecordsPack<int32_t> {
 public:
  static constexpr int16_t kType = PACK_STAT_ERROR;
  static constexpr std::string_view kName = "StatErrorPack";
  int16_t GetPackType() const override { return kType; }
  // The header fields, "RecordCount", "RecordsBytes" and "records", or "recordsError".
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<ErrorRec>),
  // replacing any earlier ones.
  StatErrorPack& SetRecords(int64_t n, hmap::Enumeration& records);
  void SetRecordsArray(std::span<const std::shared_ptr<service::ErrorRec>> recs);
  // The decoded records. A pack without Records decodes empty input and faults, as does a blob
  // that ends early.
  std::vector<std::shared_ptr<service::ErrorRec>> GetRecords() const;

  static void WriteRec(io::DataOutputX& out, const service::ErrorRec& rec) { rec.Write(out); }
  static std::shared_ptr<service::ErrorRec> ReadRec(io::DataInputX& in);
};

inline std::unique_ptr<StatErrorPack> NewStatErrorPack() {
  return std::make_unique<StatErrorPack>();
}

}  // namespace tarvek::pack
