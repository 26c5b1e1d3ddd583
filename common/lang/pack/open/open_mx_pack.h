// OpenMxPack (0x1603) and OpenMxHelpPack (0x1604): a list of open-metrics samples or of metric
// descriptions (open_mx.h), kept as one serialised block that is unpacked only on demand.
//
// Body after the common header: zip (1 byte: 0 plain, 1 gzip), bytes (blob).
// Record block: one byte 0, the record count (16-bit signed), each record in its form. A block
// holds at most 32767 records (longer lists write their first 32767); a negative count reads as
// none. A block longer than 100 bytes travels gzip-compressed.
//
// The flag always describes the stored bytes: a block stored plain (100 bytes or less, or a
// compression that failed) has zip 0, even in a pack that held a compressed block before.
//
// A pack read from a stream writes back exactly the zip byte and bytes it read. A pack has no
// lock: it belongs to the telemetry intake until handed over, then to the sending task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/pack/open/open_mx.h"

namespace tarvek::pack::open {

// The most records one block holds.
inline constexpr size_t kMaxRecords = 32767;
// Blocks longer than this many bytes are compressed.
inline constexpr size_t kZipAbove = 100;

// The two kinds: record type, code and name.
struct OpenMxKind {
  using Record = OpenMx;
  static constexpr int16_t kType = PACK_OPEN_MX;
  static constexpr std::string_view kName = "OpenMxPack";
};
struct OpenMxHelpKind {
  using Record = OpenMxHelp;
  static constexpr int16_t kType = PACK_OPEN_MX_HELP;
  static constexpr std::string_view kName = "OpenMxHelpPack";
};

template <typename Kind>
class OpenMxPackOf final : public PackBase {
 public:
  using Record = typename Kind::Record;
  static constexpr int16_t kType = Kind::kType;
  static constexpr std::string_view kName = Kind::kName;

  int16_t GetPackType() const override { return kType; }
  // Builds the block from the records first when no bytes are stored.
  void Write(io::DataOutputX& out) const override;
  // Takes the header, zip and bytes; the records stay empty until asked for.
  void Read(io::DataInputX& in) override;
  // The header fields, zip, the stored length and "records" decoded from the block without
  // changing the pack (or "recordsError" with the fault's text).
  nlohmann::ordered_json ToJson() const override;
  // "pack:", the type name, "zip:", zip, "bytes", the stored length (no separators).
  std::string String() const;

  // Builds bytes and zip from `records`, which are not kept. Returns this pack.
  OpenMxPackOf& reset(const std::vector<Record>& records);
  // Keeps `records` and builds the block from them. Returns this pack.
  OpenMxPackOf& SetRecords(std::vector<Record> records);
  // Empty when no bytes are stored; else the kept records when there are any; else GetUnpack.
  const std::vector<Record>& GetRecords();
  // Replaces the kept records by those of the block (decompressed first when zip is 1; bytes
  // that do not decompress are parsed as they stand). A block that does not parse raises a fault
  // and leaves no records.
  const std::vector<Record>& GetUnpack();

  uint8_t GetZip() const { return zip_; }
  const std::optional<Bytes>& GetBytes() const { return bytes_; }

 private:
  void Build(const std::vector<Record>& records) const;

  mutable uint8_t zip_ = 0;
  mutable std::optional<Bytes> bytes_;
  std::vector<Record> records_;
};

using OpenMxPack = OpenMxPackOf<OpenMxKind>;
using OpenMxHelpPack = OpenMxPackOf<OpenMxHelpKind>;

inline std::unique_ptr<OpenMxPack> NewOpenMxPack() { return std::make_unique<OpenMxPack>(); }
inline std::unique_ptr<OpenMxHelpPack> NewOpenMxHelpPack() {
  return std::make_unique<OpenMxHelpPack>();
}

extern template class OpenMxPackOf<OpenMxKind>;
extern template class OpenMxPackOf<OpenMxHelpKind>;

}  // namespace tarvek::pack::open
