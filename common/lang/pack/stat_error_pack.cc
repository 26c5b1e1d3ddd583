/*
 * Turns error records into the pack's blob and back. Both setters encode into a local blob first
 * and then hand it with its count to StoreRecords, so the two fields change together. GetRecords
 * decodes the blob anew on each call, and ToJson builds on it.
 */
#include "common/lang/pack/stat_error_pack.h"

#include "common/lang/pack/stat_records_json.h"

namespace tarvek::pack {

nlohmann::ordered_json StatErrorPack::ToJson() const {
  return RecordsJson([this] {
    nlohmann::ordered_json recs = nlohmann::ordered_json::array();
    for (const auto& r : GetRecords()) recs.push_back(r->ToJson());
    return recs;
  });
}

StatErrorPack& StatErrorPack::SetRecords(int64_t n, hmap::Enumeration& records) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(n, &count, [&](io::DataOutputX& out, int64_t) {
    // The position goes unused because the enumeration keeps its own place; it must hold at least
    // min(n, 32767) records.
    WriteRec(out, *NextStatRecord<service::ErrorRec>(records));
  });
  StoreRecords(std::move(blob), count);
  return *this;
}

void StatErrorPack::SetRecordsArray(std::span<const std::shared_ptr<service::ErrorRec>> recs) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(
      static_cast<int64_t>(recs.size()), &count,
      [&](io::DataOutputX& out, int64_t i) { WriteRec(out, *ListStatRecord(recs, i)); });
  StoreRecords(std::move(blob), count);
}

std::vector<std::shared_ptr<service::ErrorRec>> StatErrorPack::GetRecords() const {
  // In ToJson the fault caused by the empty view ends up as "recordsError".
  const ByteView blob = Records ? ByteView(*Records) : ByteView();
  return DecodeStatRecords<service::ErrorRec>(blob, &StatErrorPack::ReadRec);
}

std::shared_ptr<service::ErrorRec> StatErrorPack::ReadRec(io::DataInputX& in) {
  auto r = std::make_shared<service::ErrorRec>();
  r->Read(in);
  return r;
}

}  // namespace tarvek::pack
