// LogSinkZipPack (0x170d): a batch of log-sink packs written back to back (WritePack form),
// gzip-compressed above a size that the builder chooses.
//
// Body after the common header: Status (1 byte: 0 plain, 1 gzip), RecordCount (decimal),
// Records (blob).
//
// Status always describes Records: SetRecords decides afresh for every call, so new records put
// into a pack that held compressed ones are compressed again (or stored plain with Status 0)
// rather than stored plain under the gzip flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/log_sink_pack.h"

namespace tarvek::pack {

class LogSinkZipPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_LOGSINK_ZIP;
  // Lower-case s: matched as written against configured lists.
  static constexpr std::string_view kName = "LogsinkZipPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // "LogSinkZipPack ", the header text and "records=<n> bytes" (n: the stored length).
  std::string ToString() const override;
  // The header fields, Status, RecordCount, the stored length and "records": every pack of
  // Records as DescribePack gives it (or "recordsError" with the fault's text).
  nlohmann::ordered_json ToJson() const override;

  // Stores `bytes` (packs in WritePack form) in Records: gzip-compressed with Status 1 when they
  // hold at least `min_size` bytes and compress, else plain with Status 0. RecordCount is the
  // caller's to set.
  void SetRecords(const Bytes& bytes, int64_t min_size);
  // The log-sink packs of Records in order, each given this pack's Pcode, Oid, Okind and Onode
  // (each keeps its time); packs of other codes are skipped. Never fails: no records or records
  // that do not decompress give an empty list, and damaged records end the list early.
  std::vector<std::shared_ptr<LogSinkPack>> GetRecords() const;

  uint8_t Status = 0;
  int64_t RecordCount = 0;
  std::optional<Bytes> Records;
};

inline std::unique_ptr<LogSinkZipPack> NewLogSinkZipPack() {
  return std::make_unique<LogSinkZipPack>();
}

}  // namespace tarvek::pack
