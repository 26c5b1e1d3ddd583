/*
 * Turns a list of packs into one blob and back. SetRecords writes the packs end to end,
 * BuildZipPack may then compress the blob and mark that in Status, and GetRecords undoes both
 * steps by looking at Status. The blob does not say how many packs it holds, so RecordCount has to
 * change together with it. CheckRecordsWithin runs the same reading path on an arriving pack, only
 * to charge its cost, and throws the packs away.
 */
#include "common/lang/pack/zip_pack.h"

#include <zlib.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/lang/pack/log_sink_zip_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/util/compressutil/compressutil.h"

namespace tarvek::pack {

Bytes UnZipRecords(ByteView input, size_t limit) {
  if (input.empty()) throw Fault("ZipPack records: EOF");
  if (input.size() > UINT_MAX) throw Fault("ZipPack records: input too large");
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // zlib wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Fault("ZipPack records: inflate init");
  // Frees the inflate state on every way out, including the faults raised inside the loop.
  struct InflateEnd {
    z_stream* zs;
    ~InflateEnd() { inflateEnd(zs); }
  } end{&zs};

  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  constexpr size_t kChunk = 64 << 10;
  Bytes out;
  for (;;) {
    const size_t before = out.size();
    // Grows by a full chunk and is trimmed below to what inflate produced: 100000 bytes of content
    // in one member arrive as 65536 and then 34464.
    out.resize(before + kChunk);
    zs.next_out = out.data() + before;
    zs.avail_out = static_cast<uInt>(kChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = kChunk - zs.avail_out;
    out.resize(before + got);
    // Tested after each chunk, so the output passes the limit by at most one chunk before the
    // fault.
    if (out.size() > limit) {
      throw Fault(Sprintf("ZipPack records expand beyond %d bytes", limit));
    }
    // Input from a peer pays for what it expands to before more of it is inflated.
    io::ChargeDecoded(0, static_cast<int64_t>(got));
    if (rc == Z_STREAM_END) {
      // One gzip member has ended. If input remains, the reset keeps the read position and the
      // next member is appended to the same output; trailing bytes that are not gzip therefore
      // raise a fault.
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) throw Fault("ZipPack records: inflate reset");
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress was possible and no input is left, so the stream was cut short before its
    // trailer.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) throw Fault("ZipPack records: unexpected EOF");
    throw Fault(std::string("ZipPack records: ") + (zs.msg != nullptr ? zs.msg : "corrupt input"));
  }
  return out;
}

void ZipPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(Status);
  out.WriteDecimal(RecordCount);
  out.WriteBlob(Records ? ByteView(*Records) : ByteView());
}

void ZipPack::Read(io::DataInputX& in) {
  header.Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  Records = in.ReadBlob();
}

std::string ZipPack::ToString() const {
  const size_t n = Records ? Records->size() : 0;
  return "ZipPack  " + header.ToString() + Sprintf("  records= %d  bytes\n", n);
}

nlohmann::ordered_json ZipPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Status"] = Status;
  out["RecordCount"] = RecordCount;
  out["RecordsBytes"] = Records ? Records->size() : 0;
  try {
    // Filled aside and moved into the result only when complete, so a fault halfway leaves no
    // partial list.
    nlohmann::ordered_json packs = nlohmann::ordered_json::array();
    if (auto records = GetRecords()) {
      for (const PackPtr& p : *records) packs.push_back(DescribePack(*p));
    }
    out["records"] = std::move(packs);
  } catch (const Fault& f) {
    PutDecodeFault(out, "recordsError", f);
  }
  return out;
}

ZipPack& ZipPack::SetRecords(const std::vector<PackPtr>& packs) {
  io::DataOutputX buf;
  int64_t count = 0;
  for (const PackPtr& p : packs) {
    if (p == nullptr) continue;
    WritePack(buf, *p);
    ++count;
  }
  RecordCount = count;
  Records = buf.ToByteArray();
  return *this;
}

std::optional<std::vector<PackPtr>> ZipPack::GetRecords() const {
  if (!Records) return std::nullopt;
  // Declared outside the branch because the view and the reader below point into it until the last
  // pack is read.
  Bytes plain;
  ByteView bytes = *Records;
  if (Status == kZipStatusGzip) {
    plain = UnZipRecords(bytes, kMaxZipRecordsBytes);
    bytes = plain;
  }
  // A RecordCount of zero or less reads nothing and gives an empty list, not nullopt.
  io::DataInputX in(bytes);
  std::vector<PackPtr> packs;
  // Every pack takes at least one byte, so a count above the input fails at its end.
  for (int64_t i = 0; i < RecordCount; ++i) {
    PackPtr p = ReadPack(in);
    // Replaces whatever identity the inner pack was read with.
    p->SetPCODE(header.Pcode);
    p->SetOID(header.Oid);
    p->SetOKIND(header.Okind);
    p->SetONODE(header.Onode);
    packs.push_back(std::move(p));
  }
  return packs;
}

namespace {

// The packs held in the zip content of `pack`, expanded on the active budget; nested zips too.
void ExpandRecords(const Pack& pack) {
  std::vector<PackPtr> records;
  try {
    if (const auto* zip = dynamic_cast<const ZipPack*>(&pack)) {
      if (auto got = zip->GetRecords()) records = std::move(*got);
    } else if (const auto* sink = dynamic_cast<const LogSinkZipPack*>(&pack)) {
      sink->GetRecords();  // log-sink packs, which hold no zip of their own
      return;
    } else {
      return;
    }
  } catch (const io::DecodeRefused&) {
    // Passed on, unlike content that does not decode, so that a refusal stops the whole expansion
    // at whatever depth it arises.
    throw;
  } catch (const Fault&) {
    return;  // content that does not decode: its reader meets the same fault
  }
  // Opened only after this pack's own records were expanded, so they count at the current depth
  // and only the zips among them count one deeper.
  io::DecodeBudget::Nest nest;  // a zip inside a zip is one level deeper
  for (const PackPtr& p : records) ExpandRecords(*p);
}

}  // namespace

void CheckRecordsWithin(const Pack& pack, io::DecodeBudget& budget) {
  DecodeWithin(budget, [&] { ExpandRecords(pack); });
}

std::unique_ptr<ZipPack> BuildZipPack(const std::vector<PackPtr>& packs, int64_t time,
                                      int64_t min_size) {
  auto zip = NewZipPack();
  zip->SetTime(time);
  zip->SetRecords(packs);
  // With min_size 100, a blob of 100 bytes is compressed and one of 99 stays plain.
  if (zip->Status == kZipStatusPlain && static_cast<int64_t>(zip->Records->size()) >= min_size) {
    Result<Bytes> z = compressutil::DoZip(&*zip->Records);
    // Status and Records change together; if compression fails, both stay plain and the pack is
    // still readable.
    if (z.ok()) {
      zip->Status = kZipStatusGzip;
      zip->Records = std::move(z).value();
    }
  }
  return zip;
}

}  // namespace tarvek::pack
