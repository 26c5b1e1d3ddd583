/*
 * Packs a batch of log-sink packs into one blob and takes it apart again. SetRecords picks the
 * stored form and sets Status to match, PlainRecords undoes that form by looking at Status, and
 * ReadPacks cuts the plain bytes into at most RecordCount packs. The builder has to set
 * RecordCount itself, since with its initial 0 GetRecords and ToJson find no packs. GetRecords
 * swallows damage where ToJson reports it.
 */
#include "common/lang/pack/log_sink_zip_pack.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"

namespace tarvek::pack {
namespace {

constexpr uint8_t kPlain = 0;
constexpr uint8_t kGzip = 1;

// The plain bytes of Records (decompressed up to kMaxZipRecordsBytes); a fault when they do not
// decompress.
Bytes PlainRecords(const LogSinkZipPack& zip) {
  // Records is dereferenced unchecked, so callers test it first; a Status other than 1 counts as
  // plain.
  if (zip.Status == kGzip) return UnZipRecords(*zip.Records, kMaxZipRecordsBytes);
  return *zip.Records;
}

// Up to `count` packs read from `bytes`; the packs read before a damaged one when `tolerant`,
// else the damage raises its fault.
std::vector<PackPtr> ReadPacks(ByteView bytes, int64_t count, bool tolerant) {
  io::DataInputX in(bytes);
  std::vector<PackPtr> packs;
  // Every pack takes at least one byte, so a count above the input stops at its end.
  for (int64_t i = 0; i < count; ++i) {
    try {
      PackPtr p = ReadPack(in);
      // A pack cut off by the end of the input shows as a negative Available, so this is tested
      // before the pack is kept; the handler below catches this fault too.
      if (in.Available() < 0) throw Fault("LogSinkZipPack: records end inside a pack");
      packs.push_back(std::move(p));
    } catch (const Fault&) {
      if (tolerant) break;
      throw;
    }
  }
  return packs;
}

}  // namespace

void LogSinkZipPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(Status);
  out.WriteDecimal(RecordCount);
  out.WriteBlob(Records ? ByteView(*Records) : ByteView());
}

void LogSinkZipPack::Read(io::DataInputX& in) {
  header.Read(in);
  const uint8_t status = in.ReadByte();
  const int64_t count = in.ReadDecimal();
  Bytes records = in.ReadBlob();
  // Tested before the assignments, so a short body cannot leave Status describing other bytes than
  // Records.
  if (in.Available() < 0) throw Fault("LogSinkZipPack: data ends inside the pack");
  Status = status;
  RecordCount = count;
  Records = std::move(records);
}

std::string LogSinkZipPack::ToString() const {
  const size_t n = Records ? Records->size() : 0;
  return "LogSinkZipPack " + header.ToString() + Sprintf("records=%d bytes", n);
}

nlohmann::ordered_json LogSinkZipPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Status"] = Status;
  out["RecordCount"] = RecordCount;
  out["RecordsBytes"] = Records ? Records->size() : 0;
  try {
    nlohmann::ordered_json packs = nlohmann::ordered_json::array();
    if (Records) {
      for (const PackPtr& p : ReadPacks(PlainRecords(*this), RecordCount, false)) {
        packs.push_back(DescribePack(*p));
      }
    }
    // Set only after the whole loop, so one damaged pack leaves recordsError and no partial list.
    out["records"] = std::move(packs);
  } catch (const Fault& f) {
    PutDecodeFault(out, "recordsError", f);
  }
  return out;
}

void LogSinkZipPack::SetRecords(const Bytes& bytes, int64_t min_size) {
  // With min_size 100, 99 bytes stay plain and 100 are compressed; 0 or less tries every input.
  if (static_cast<int64_t>(bytes.size()) >= min_size) {
    Result<Bytes> z = compressutil::DoZip(&bytes);
    if (z.ok()) {
      Status = kGzip;
      Records = std::move(z).value();
      return;
    }
  }
  Status = kPlain;
  Records = bytes;
}

std::vector<std::shared_ptr<LogSinkPack>> LogSinkZipPack::GetRecords() const {
  std::vector<std::shared_ptr<LogSinkPack>> out;
  if (!Records) return out;
  Bytes plain;
  try {
    plain = PlainRecords(*this);
  } catch (const Fault&) {
    return out;
  }
  for (PackPtr& p : ReadPacks(plain, RecordCount, true)) {
    // Ownership leaves p only on a match; a pack of another type stays in the vector and is freed
    // with it.
    std::unique_ptr<LogSinkPack> sink = PackAs<LogSinkPack>(p);
    if (sink == nullptr) continue;
    sink->header.Pcode = header.Pcode;
    sink->header.Oid = header.Oid;
    sink->header.Okind = header.Okind;
    sink->header.Onode = header.Onode;
    out.push_back(std::move(sink));
  }
  return out;
}

}  // namespace tarvek::pack
