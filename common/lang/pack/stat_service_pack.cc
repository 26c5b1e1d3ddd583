/*
 * Packs service records into one encoded blob and shows the pack as text or JSON. SetRecords
 * encodes first and then stores the blob with its count.
 */
#include "common/lang/pack/stat_service_pack.h"

#include "common/base/format.h"
#include "common/lang/pack/stat_records_json.h"
#include "common/lang/value/value_json.h"

namespace tarvek::pack {

std::string StatServicePack::ToString() const {
  return Sprintf("StatService oid=%d pcode=%d time=%d,records=%d,bytes=%d", header.Oid,
                 header.Pcode, header.Time, RecordCount, RecordsSize());
}

nlohmann::ordered_json StatServicePack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["RecordCount"] = RecordCount;
  // Without a blob the entry is JSON null, so the key is present either way.
  out["Records"] =
      Records ? nlohmann::ordered_json(value::HexText(*Records)) : nlohmann::ordered_json();
  return out;
}

StatServicePack& StatServicePack::SetRecords(int64_t n, hmap::Enumeration& records) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(n, &count, [&](io::DataOutputX& out, int64_t) {
    WriteRec(out, *NextStatRecord<service::ServiceRec>(records));
  });
  // Stores the count reported by the encoder, not n.
  StoreRecords(std::move(blob), count);
  return *this;
}

}  // namespace tarvek::pack
