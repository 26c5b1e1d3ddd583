/*
 * Carries transaction records as one encoded blob, with a Spec value behind it on the wire. Both
 * setters encode at the current Version and replace the stored blob; GetRecords and ToJson decode
 * that blob again on each call, so they see the encoded state and not later changes to the source
 * records.
 */
#include "common/lang/pack/stat_transaction_pack1.h"

#include "common/base/format.h"
#include "common/lang/pack/stat_records_json.h"

namespace tarvek::pack {

void StatTransactionPack1::Write(io::DataOutputX& out) const {
  header.Write(out);
  WriteRecordsBody(out);
  // Read skips exactly one byte here; dropping it on either side would shift the decoding of Spec.
  out.WriteByte(0);
  out.WriteDecimal(Spec);
}

void StatTransactionPack1::Read(io::DataInputX& in) {
  header.Read(in);
  ReadRecordsBody(in);
  (void)in.ReadByte();
  Spec = in.ReadDecimal();
}

std::string StatTransactionPack1::ToString() const {
  return Sprintf("StatService1 oid=%d pcode=%d time=%d,records=%d,spec=%d,bytes=%d", header.Oid,
                 header.Pcode, header.Time, RecordCount, Spec, RecordsSize());
}

nlohmann::ordered_json StatTransactionPack1::ToJson() const {
  nlohmann::ordered_json out = RecordsJson([this] {
    nlohmann::ordered_json recs = nlohmann::ordered_json::array();
    if (!Records) return recs;
    io::DataInputX in(*Records);
    const uint16_t n = in.ReadUShort();
    for (uint16_t i = 0; i < n; ++i) {
      // Each record names its version in the byte behind its 4-byte hash.
      const int32_t left = in.Available();
      // Size minus left is the reader's offset, so this peeks without moving it. In a 100-byte
      // blob with 98 left, the record starts at 2 and its version is at 6. It must run before the
      // record is read, and the check for 5 bytes keeps the index inside the blob.
      const uint8_t version = left >= 5 ? (*Records)[Records->size() - left + 4] : 0;
      nlohmann::ordered_json j = service::ReadTransactionRec(in)->ToJson();
      j["Version"] = version;
      recs.push_back(std::move(j));
    }
    return recs;
  });
  // Added outside the callback, so Spec appears even when the records give an error.
  out["Spec"] = Spec;
  return out;
}

StatTransactionPack1& StatTransactionPack1::SetRecords(int64_t n, hmap::Enumeration& records) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(n, &count, [&](io::DataOutputX& out, int64_t) {
    // Version is used during encoding, so changing it afterwards does not affect a stored blob.
    service::WriteTransactionRec(out, *NextStatRecord<service::TransactionRec>(records), Version);
  });
  StoreRecords(std::move(blob), count);
  return *this;
}

StatTransactionPack1& StatTransactionPack1::SetRecordsList(
    std::span<const std::shared_ptr<service::TransactionRec>> list) {
  int64_t count = 0;
  Bytes blob = EncodeStatRecords(
      static_cast<int64_t>(list.size()), &count, [&](io::DataOutputX& out, int64_t i) {
        service::WriteTransactionRec(out, *ListStatRecord(list, i), Version);
      });
  StoreRecords(std::move(blob), count);
  return *this;
}

std::optional<std::vector<std::shared_ptr<service::TransactionRec>>>
StatTransactionPack1::GetRecords() const {
  // Lets callers tell a pack without a blob from one whose blob holds no records.
  if (!Records) return std::nullopt;
  return DecodeStatRecords<service::TransactionRec>(
      *Records, [](io::DataInputX& in) { return service::ReadTransactionRec(in); });
}

}  // namespace tarvek::pack
