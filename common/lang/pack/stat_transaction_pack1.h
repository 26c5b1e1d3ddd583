// StatTransactionPack1 (0x0901): the per-service statistics of one period, TransactionRec
// records (transaction_rec.h) in a records blob (stat_records_pack.h), each record written at
// the pack's Version.
//
// Body after the common header: Records (blob), RecordCount (decimal), a reserved byte 0 (read
// and ignored), Spec (decimal). Version is not on the wire: every record carries its own, so a
// pack read back (the factory makes this code) keeps Version 0.
//
// Calling order: set Version (the agent uses 4), then SetRecords or SetRecordsList.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/lang/pack/stat_records_pack.h"
#include "common/lang/service/transaction_rec.h"
#include "common/util/hmap/enumeration.h"

namespace tarvek::pack {

class StatTransactionPack1 final : public StatRecordsPack<int64_t> {
 public:
  static constexpr int16_t kType = PACK_STAT_TRANSACTION_1;
  // No name of its own in the configured lists; tools show kTypeName.
  static constexpr std::string_view kName = kUnnamedPack;
  static constexpr std::string_view kTypeName = "StatTransactionPack1";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Leaves Version as it was.
  void Read(io::DataInputX& in) override;
  // "StatService1 oid=<o> pcode=<p> time=<t>,records=<n>,spec=<s>,bytes=<len>"
  std::string ToString() const override;
  // The header fields, "RecordCount", "RecordsBytes", "Spec" and "records" (each record's ToJson
  // plus its "Version"), or "recordsError".
  nlohmann::ordered_json ToJson() const override;

  // Encodes n records taken from `records` (values that are std::shared_ptr<TransactionRec>),
  // replacing any earlier ones.
  StatTransactionPack1& SetRecords(int64_t n, hmap::Enumeration& records);
  StatTransactionPack1& SetRecordsList(
      std::span<const std::shared_ptr<service::TransactionRec>> list);
  // The decoded records; nothing when the pack has no Records. Faults on a record older than
  // version 2 and on a blob that ends early.
  std::optional<std::vector<std::shared_ptr<service::TransactionRec>>> GetRecords() const;

  int64_t Spec = 0;     // hash of the multi-service spec text
  uint8_t Version = 0;  // record version of the records encoded next
};

inline std::unique_ptr<StatTransactionPack1> NewStatTransactionPack1() {
  return std::make_unique<StatTransactionPack1>();
}

}  // namespace tarvek::pack
