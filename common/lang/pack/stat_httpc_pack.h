// StatHttpcPack (0x0b00): HttpcRec records (httpc_rec.h) in a records blob (stat_records_pack.h).
#pragma once

#include <memory>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/httpc_rec.h"

namespace tarvek::pack {

class StatHttpcPack final : public RecordListPack<StatHttpcPack, service::HttpcRec> {
 public:
  static constexpr int16_t kType = PACK_STAT_HTTPC;
  static constexpr std::string_view kName = "StatHttpcPack";
  int16_t GetPackType() const override { return kType; }
  // The start of ToString.
  static constexpr std::string_view kTextPrefix = "StatHttpc";
};

inline std::unique_ptr<StatHttpcPack> NewStatHttpcPack() {
  return std::make_unique<StatHttpcPack>();
}

}  // namespace tarvek::pack
