/*
 * Keeps a list of records as one serialised, possibly compressed block and unpacks it on demand.
 * Build leads from records to bytes_ and zip_; BlockOf and then ParseBlock lead back. Read stores
 * the block unparsed, so damage inside it comes to light only in GetUnpack, GetRecords or ToJson.
 */
#include "common/lang/pack/open/open_mx_pack.h"

#include <algorithm>
#include <nlohmann/json.hpp>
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
  // Limited so that the count stays positive in 16 bits: 40000 would turn into -25536, which reads
  // as no records.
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
    // Drops the record that ran past the end; the test after the loop then raises the fault, and
    // also covers a block cut inside its first three bytes.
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

template <typename Kind>
void OpenMxPackOf<Kind>::Build(const std::vector<Record>& records) const {
  Bytes block = WriteBlock(records);
  // Plain until compression has succeeded, so a failed DoZip leaves flag and bytes matching. A
  // 100-byte block stays plain, a 101-byte one is tried.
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

template <typename Kind>
void OpenMxPackOf<Kind>::Write(io::DataOutputX& out) const {
  // Build is const and fills mutable members so that it can run here; afterwards bytes_ holds a
  // value for the dereference below.
  if (!bytes_ || bytes_->empty()) Build(records_);
  header.Write(out);
  out.WriteByte(zip_);
  out.WriteBlob(*bytes_);
}

template <typename Kind>
void OpenMxPackOf<Kind>::Read(io::DataInputX& in) {
  header.Read(in);
  const uint8_t zip = in.ReadByte();
  Bytes bytes = in.ReadBlob();
  if (in.Available() < 0) throw Fault(std::string(kName) + ": data ends inside the pack");
  zip_ = zip;
  bytes_ = std::move(bytes);
  // Otherwise GetRecords would return the records of the previous block.
  records_.clear();
}

template <typename Kind>
nlohmann::ordered_json OpenMxPackOf<Kind>::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["zip"] = zip_;
  out["bytes"] = bytes_ ? bytes_->size() : 0;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const std::vector<Record> records =
        bytes_ ? ParseBlock<Record>(BlockOf(zip_, *bytes_)) : records_;
    for (const Record& r : records) list.push_back(r.ToJson());
    out["records"] = std::move(list);
  } catch (const Fault& f) {
    PutDecodeFault(out, "recordsError", f);
  }
  return out;
}

template <typename Kind>
std::string OpenMxPackOf<Kind>::String() const {
  return "pack:" + std::string(kName) + "zip:" + ToText(zip_) + "bytes" +
         ToText(bytes_ ? bytes_->size() : 0);
}

template <typename Kind>
auto OpenMxPackOf<Kind>::reset(const std::vector<Record>& records) -> OpenMxPackOf& {
  Build(records);
  return *this;
}

template <typename Kind>
auto OpenMxPackOf<Kind>::SetRecords(std::vector<Record> records) -> OpenMxPackOf& {
  records_ = std::move(records);
  // Built from the member, as the parameter has been moved from.
  Build(records_);
  return *this;
}

template <typename Kind>
auto OpenMxPackOf<Kind>::GetRecords() -> const std::vector<Record>& {
  if (!bytes_) {
    records_.clear();
    return records_;
  }
  // An empty records_ counts as not unpacked, so a block of zero records is parsed again on each
  // call. The returned reference points into this pack, and Read, SetRecords or GetUnpack changes
  // what it shows.
  if (!records_.empty()) return records_;
  return GetUnpack();
}

template <typename Kind>
auto OpenMxPackOf<Kind>::GetUnpack() -> const std::vector<Record>& {
  records_.clear();
  if (!bytes_) return records_;
  records_ = ParseBlock<Record>(BlockOf(zip_, *bytes_));
  return records_;
}

// The member bodies live in this file, so a new kind needs its own line here or its users do not
// link.
template class OpenMxPackOf<OpenMxKind>;
template class OpenMxPackOf<OpenMxHelpKind>;

}  // namespace tarvek::pack::open
