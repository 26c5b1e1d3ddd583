/*
 * Packs HTTP call records into a counted blob, unpacks them, and describes the pack as text or
 * JSON. The setters finish encoding before StoreRecords replaces the blob and its count, and the
 * text and JSON views read that same pair.
 */
#include "common/lang/pack/stat_httpc_pack.h"

namespace tarvek::pack {

std::string StatHttpcPack::ToString() const {
  return "StatHttpc " + header.ToString() + ",records=" + std::to_string(RecordCount) +
         ",bytes=" + std::to_string(RecordsSize());
}

nlohmann::ordered_json StatHttpcPack::ToJson() const {
  return RecordsJson([this] {
    nlohmann::ordered_json recs = nlohmann::ordered_json::array();
    for (const auto& r : GetRecords()) recs.push_back(r->ToJson());
    return recs;
  });
}

StatHttpcPack& StatHttpcPack::SetRecords(int64_t n, hmap::Enumeration& records) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(n, &count, [&](io::DataOutputX& out, int64_t) {
    // Each call advances the caller's enumeration by one record, so elements beyond the 32767
    // limit remain in it.
    NextStatRecord<service::HttpcRec>(records)->Write(out);
  });
  StoreRecords(std::move(blob), count);
  return *this;
}

StatHttpcPack& StatHttpcPack::SetRecordsList(
    std::span<const std::shared_ptr<service::HttpcRec>> list) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(
      static_cast<int64_t>(list.size()), &count,
      [&](io::DataOutputX& out, int64_t i) { ListStatRecord(list, i)->Write(out); });
  StoreRecords(std::move(blob), count);
  return *this;
}

std::vector<std::shared_ptr<service::HttpcRec>> StatHttpcPack::GetRecords() const {
  // An absent blob means no records, whereas a present but empty one lacks the 2-byte count and
  // faults in the decoder.
  if (!Records) return {};
  return DecodeStatRecords<service::HttpcRec>(*Records, [](io::DataInputX& in) {
    auto r = std::make_shared<service::HttpcRec>();
    r->Read(in);
    return r;
  });
}

}  // namespace tarvek::pack
