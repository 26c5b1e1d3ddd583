#include "common/lang/pack/open/open_mx_pack.h"

#include <algorithm>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/zip_pack.h"
#include "common/util/compressutil/compressutil.h"

namespace tarvek::pack::open {
namespace {

template <typename R>
Bytes WriteBlock(const std::vector<R>& records) {
  io::DataOutputX out;
  out.WriteByte(0);
  const size_t n = std::min(records.size(), kMaxRecords);
  out.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) records[i].Write(out);
  return out.ToByteArray();
}

template <typename R>
std::vector<R> ParseBlock(ByteView block) {
  io::DataInputX in(block);
  in.ReadByte();
  const int16_t count = in.ReadShort();
  std::vector<R> records;
  // Every record takes at least 2 bytes, so a count beyond the block fails at its end.
  for (int i = 0; i < count; ++i) {
    R r;
    r.Read(in);
    if (in.Available() < 0) break;
    records.push_back(std::move(r));
  }
  if (in.Available() < 0) throw Fault("open-metrics block ends inside a record");
  return records;
}

// The block of `bytes`: decompressed when zip is 1 and that works, else as stored.
Bytes BlockOf(uint8_t zip, const Bytes& bytes) {
  if (zip == 1) {
    try {
      return UnZipRecords(bytes, kMaxZipRecordsBytes);
    } catch (const Fault&) {
      // Parsed as it stands below.
    }
  }
  return bytes;
}

}  // namespace

template <typename R, int16_t kCode>
void OpenMxPackOf<R, kCode>::Build(const std::vector<R>& records) const {
  Bytes block = WriteBlock(records);
  zip_ = 0;
  if (block.size() > kZipAbove) {
    Result<Bytes> z = compressutil::DoZip(&block);
    if (z.ok()) {
      zip_ = 1;
      block = std::move(z).value();
    }
  }
  bytes_ = std::move(block);
}

template <typename R, int16_t kCode>
void OpenMxPackOf<R, kCode>::Write(io::DataOutputX& out) const {
  if (!bytes_ || bytes_->empty()) Build(records_);
  header.Write(out);
  out.WriteByte(zip_);
  out.WriteBlob(*bytes_);
}

template <typename R, int16_t kCode>
void OpenMxPackOf<R, kCode>::Read(io::DataInputX& in) {
  header.Read(in);
  const uint8_t zip = in.ReadByte();
  Bytes bytes = in.ReadBlob();
  if (in.Available() < 0) throw Fault(GetPackTypeString(kCode) + ": data ends inside the pack");
  zip_ = zip;
  bytes_ = std::move(bytes);
  records_.clear();
}

template <typename R, int16_t kCode>
nlohmann::ordered_json OpenMxPackOf<R, kCode>::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["zip"] = zip_;
  out["bytes"] = bytes_ ? bytes_->size() : 0;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const std::vector<R> records = bytes_ ? ParseBlock<R>(BlockOf(zip_, *bytes_)) : records_;
    for (const R& r : records) list.push_back(r.ToJson());
    out["records"] = std::move(list);
  } catch (const Fault& f) {
    out["recordsError"] = f.what();
  }
  return out;
}

template <typename R, int16_t kCode>
std::string OpenMxPackOf<R, kCode>::String() const {
  return "pack:" + GetPackTypeString(kCode) + "zip:" + ToText(zip_) + "bytes" +
         ToText(bytes_ ? bytes_->size() : 0);
}

template <typename R, int16_t kCode>
OpenMxPackOf<R, kCode>& OpenMxPackOf<R, kCode>::reset(const std::vector<R>& records) {
  Build(records);
  return *this;
}

template <typename R, int16_t kCode>
OpenMxPackOf<R, kCode>& OpenMxPackOf<R, kCode>::SetRecords(std::vector<R> records) {
  records_ = std::move(records);
  Build(records_);
  return *this;
}

template <typename R, int16_t kCode>
const std::vector<R>& OpenMxPackOf<R, kCode>::GetRecords() {
  if (!bytes_) {
    records_.clear();
    return records_;
  }
  if (!records_.empty()) return records_;
  return GetUnpack();
}

template <typename R, int16_t kCode>
const std::vector<R>& OpenMxPackOf<R, kCode>::GetUnpack() {
  records_.clear();
  if (!bytes_) return records_;
  records_ = ParseBlock<R>(BlockOf(zip_, *bytes_));
  return records_;
}

template class OpenMxPackOf<OpenMx, PACK_OPEN_MX>;
template class OpenMxPackOf<OpenMxHelp, PACK_OPEN_MX_HELP>;

}  // namespace tarvek::pack::open
