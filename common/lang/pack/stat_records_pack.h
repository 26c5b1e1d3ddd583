// StatRecordsPack: the common part of the statistics packs whose body is a blob of fixed records
// (StatServicePack, StatTransactionPack1, StatSqlPack, StatHttpcPack, StatErrorPack).
//
// Records blob: the record count as a 16-bit big-endian number, then the records back to back.
// Writers put at most kMaxStatRecords (32767) records in one blob, so the count reads the same
// taken signed or unsigned; a longer input is cut there and RecordCount says how many went in.
// Readers take the count unsigned and read that many records, failing at the end of the blob.
//
// Body after the common header: Records as a blob (absent writes as empty), RecordCount as a
// decimal. The records are decoded only when asked for (GetRecords of each pack).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/check.h"
#include "common/base/fault.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/util/hmap/any_value.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

inline constexpr int64_t kMaxStatRecords = 32767;

// The next element of a table's value enumeration as a record of kind T. The tables are the
// agent's own: an element of another kind or an absent one is a bug of the caller and fails a
// CHECK.
template <typename T>
std::shared_ptr<T> NextStatRecord(hmap::Enumeration& records) {
  const hmap::Any next = records.NextElement();
  const auto* rec = hmap::AnyAs<std::shared_ptr<T>>(next);
  CHECK(rec != nullptr && *rec != nullptr) << "statistics record of another kind";
  return *rec;
}

// A records blob of min(n, kMaxStatRecords) records (none for n below 0), each written by
// write_one(out, position). Sets *count to the number written.
template <typename WriteOne>
Bytes EncodeStatRecords(int64_t n, int64_t* count, WriteOne write_one) {
  const int64_t c = std::clamp<int64_t>(n, 0, kMaxStatRecords);
  io::DataOutputX out;
  out.WriteShort(static_cast<int16_t>(c));
  for (int64_t i = 0; i < c; ++i) write_one(out, i);
  *count = c;
  return out.ToByteArray();
}

// The records of a records blob, each read by read_one(in) -> std::shared_ptr<T>.
template <typename T, typename ReadOne>
std::vector<std::shared_ptr<T>> DecodeStatRecords(ByteView blob, ReadOne read_one) {
  io::DataInputX in(blob);
  const uint16_t n = in.ReadUShort();
  std::vector<std::shared_ptr<T>> out;
  for (uint16_t i = 0; i < n; ++i) out.push_back(read_one(in));
  return out;
}

// Records from a list: each element must be present (a CHECK).
template <typename T>
std::shared_ptr<T> ListStatRecord(std::span<const std::shared_ptr<T>> list, int64_t i) {
  const auto& rec = list[static_cast<size_t>(i)];
  CHECK(rec != nullptr) << "absent statistics record at " << i;
  return rec;
}

// Count is the width of RecordCount: int32_t, or int64_t for the service packs.
template <typename Count>
class StatRecordsPack : public PackBase {
 public:
  void Write(io::DataOutputX& out) const override {
    header.Write(out);
    WriteRecordsBody(out);
  }
  void Read(io::DataInputX& in) override {
    header.Read(in);
    ReadRecordsBody(in);
  }

  std::optional<Bytes> Records;  // absent in a new pack
  Count RecordCount = 0;

 protected:
  void WriteRecordsBody(io::DataOutputX& out) const {
    out.WriteBlob(Records ? ByteView(*Records) : ByteView());
    out.WriteDecimal(RecordCount);
  }
  void ReadRecordsBody(io::DataInputX& in) {
    Records = in.ReadBlob();
    RecordCount = static_cast<Count>(in.ReadDecimal());
  }
  void StoreRecords(Bytes blob, int64_t count) {
    Records = std::move(blob);
    RecordCount = static_cast<Count>(count);
  }
  int64_t RecordsSize() const { return Records ? static_cast<int64_t>(Records->size()) : 0; }

  // The header fields, "RecordCount", "RecordsBytes" (the blob's length) and "records" from
  // decode() (a JSON array), or "recordsError" with the fault's text. Defined in
  // stat_records_json.h, which the packs' sources include: the JSON library stays out of the
  // many files that only make and send these packs.
  template <typename Decode>
  nlohmann::ordered_json RecordsJson(Decode decode) const;
};

// A records pack whose records are one record type written by its own Write and read by its Read
// (StatSqlPack, StatHttpcPack). Derived names the pack, for the chained setters, and gives the
// ToString prefix as kTextPrefix.
template <typename Derived, typename Rec>
class RecordListPack : public StatRecordsPack<int32_t> {
 public:
  // kTextPrefix + " " + the header's text + ",records=<n>,bytes=<len>"
  std::string ToString() const override {
    return std::string(Derived::kTextPrefix) + " " + header.ToString() +
           ",records=" + std::to_string(RecordCount) + ",bytes=" + std::to_string(RecordsSize());
  }
  // Every record's own ToJson; defined in stat_records_json.h.
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<Rec>), replacing any
  // earlier ones.
  Derived& SetRecords(int64_t n, hmap::Enumeration& records) {
    int64_t count = 0;
    Bytes blob = EncodeStatRecords(n, &count, [&](io::DataOutputX& out, int64_t) {
      NextStatRecord<Rec>(records)->Write(out);
    });
    StoreRecords(std::move(blob), count);
    return static_cast<Derived&>(*this);
  }
  Derived& SetRecordsList(std::span<const std::shared_ptr<Rec>> list) {
    int64_t count = 0;
    Bytes blob = EncodeStatRecords(
        static_cast<int64_t>(list.size()), &count,
        [&](io::DataOutputX& out, int64_t i) { ListStatRecord(list, i)->Write(out); });
    StoreRecords(std::move(blob), count);
    return static_cast<Derived&>(*this);
  }
  // The decoded records; empty when the pack has no Records. Faults on a blob that ends early.
  std::vector<std::shared_ptr<Rec>> GetRecords() const {
    if (!Records) return {};
    return DecodeStatRecords<Rec>(*Records, [](io::DataInputX& in) {
      auto r = std::make_shared<Rec>();
      r->Read(in);
      return r;
    });
  }
};

}  // namespace tarvek::pack
