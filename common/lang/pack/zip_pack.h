// ZipPack (0x170b): a batch of whole packs written back to back (WritePack form), plain or
// gzip-compressed as a whole.
//
// Body after the common header: Status (1 byte: 0 plain, 1 gzip), RecordCount (decimal),
// Records (blob). A new pack (no records) is header + 00 00 00.
//
// Records may be absent (a new pack) or present and empty; both write the blob byte 0, and a pack
// read from the wire always holds present Records. The pack enforces nothing about Status: the
// batchers decide with BuildZipPack.
//
// Expanding Records costs what they inflate to and what their packs decode to. While a
// DecodeBudget is active on the thread (pack_factory.h), both are charged to it as they are
// made, so a zip from a peer expands only as far as the budget of the bytes that carried it;
// CheckRecordsWithin does that expansion when the pack arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/bytes.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/abstract_pack.h"

namespace tarvek::pack {

inline constexpr uint8_t kZipStatusPlain = 0;
inline constexpr uint8_t kZipStatusGzip = 1;
// The most bytes that compressed Records may expand to when read back; more raises a fault.
inline constexpr size_t kMaxZipRecordsBytes = 64u << 20;

class ZipPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_ZIP;
  static constexpr std::string_view kName = "ZipPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // "ZipPack  " header text "  records= <n>  bytes\n" (n: the length of Records as stored).
  std::string ToString() const override;
  // The header fields, Status, RecordCount, the stored length of Records and "records": the
  // packs of GetRecords as DescribePack gives them (or "recordsError" with the fault's text).
  nlohmann::ordered_json ToJson() const override;

  // Sets RecordCount to the number of packs and Records to their WritePack bytes back to back
  // (Status unchanged; null entries skipped). Returns this pack.
  ZipPack& SetRecords(const std::vector<PackPtr>& packs);
  // The packs of Records, each given this pack's Pcode, Oid, Okind and Onode (each keeps its own
  // time); nullopt when Records is absent. Records with Status 1 are decompressed first, up to
  // kMaxZipRecordsBytes and the active budget. Raises a fault when the bytes do not hold
  // RecordCount readable packs or do not decompress, io::DecodeRefused beyond the budget.
  std::optional<std::vector<PackPtr>> GetRecords() const;

  uint8_t Status = kZipStatusPlain;
  int64_t RecordCount = 0;
  std::optional<Bytes> Records;
};

inline std::unique_ptr<ZipPack> NewZipPack() { return std::make_unique<ZipPack>(); }

// The content of gzip-compressed records (gzip members one after another read as one), at most
// `limit` bytes of it, each piece charged to the active DecodeBudget (if any) as it is inflated.
// Raises "ZipPack records expand beyond <limit> bytes" past the limit, io::DecodeRefused beyond
// the budget and a "ZipPack records: <reason>" fault for input that is not a complete gzip
// stream.
Bytes UnZipRecords(ByteView gz, size_t limit);

// Decodes within `budget`, and drops, the packs that a pack from a peer holds in a zip: the
// records of a ZipPack or LogSinkZipPack, and those of the zip packs among them to the budget's
// nesting depth. Content that would cost more than the budget (a zip bomb) raises
// io::DecodeRefused now, before any reader expands it. Content that does not decode is left to
// its reader, who meets the same fault; other packs pass.
void CheckRecordsWithin(const Pack& pack, io::DecodeBudget& budget);

// The zip pack a batcher sends: Time set, Records and RecordCount from `packs`, and Records
// gzip-compressed (Status 1) when their plain form holds at least `min_size` bytes.
std::unique_ptr<ZipPack> BuildZipPack(const std::vector<PackPtr>& packs, int64_t time,
                                      int64_t min_size);

}  // namespace tarvek::pack
