// StatServicePack (0x0900): ServiceRec records (service_rec.h) in a records blob
// (stat_records_pack.h). Nothing in the agent fills one; its records are written only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/service_rec.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

class StatServicePack final : public StatRecordsPack<int64_t> {
 public:
  static constexpr int16_t kType = PACK_STAT_SERVICE;
  static constexpr std::string_view kName = "StatServicePack";
  int16_t GetPackType() const override { return kType; }
  // "StatService oid=<o> pcode=<p> time=<t>,records=<n>,bytes=<len>"
  std::string ToString() const override;
  // The header fields, "RecordCount" and "Records" as hex (there is no record reader).
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<ServiceRec>),
  // replacing any earlier ones.
  StatServicePack& SetRecords(int64_t n, hmap::Enumeration& records);
  static void WriteRec(io::DataOutputX& out, const service::ServiceRec& rec) { rec.Write(out); }
};

inline std::unique_ptr<StatServicePack> NewStatServicePack() {
  return std::make_unique<StatServicePack>();
}

}  // namespace tarvek::pack
