/*
 * Builds outgoing frames and takes incoming ones apart: a fixed big-endian header followed by a
 * payload that is plain, hidden or enciphered. On the way out, PayloadForm settles the encoding,
 * the pack stream is appended to the caller's buffer, and SealPayload transforms just that tail in
 * place. On the way in, ReadRawFrame splits header from payload, DecodePayload undoes the sealing
 * and DecodeReceivedPack parses the pack within a budget. The level and session keys are passed in
 * on each call, so nothing is remembered between frames.
 */
#include "agent/net/frame.h"

#include <cstring>
#include <utility>

#include "agent/util/crypto/cypher.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"

namespace tarvek::agent::net {

namespace {

void PutBigEndian(uint8_t* p, uint64_t v, int n) {
  // The most significant byte goes first: for n = 4 and v = 0x01020304, i = 0 shifts by 24 and
  // stores 0x01.
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Whether the session keys can hide and encipher at `level` (above 0).
bool KeysAtLevel(const secure::SessionKeys& keys, int32_t level) {
  // A cipher made for another level counts as no cipher at all.
  return keys.Cypher != nullptr && keys.Cypher->level() == level;
}

}  // namespace

// The fields lie back to back: source at 0, code at 1, pcode at 2, oid at 10, key at 14 and length
// at 18, ending at byte 22. ReadRawFrame reads them in this order and these widths, so the two
// must change together.
void PutFrameHeader(std::span<uint8_t, kFrameHeaderSize> header, uint8_t code, int64_t pcode,
                    int32_t oid, int32_t key, int32_t length) {
  uint8_t* p = header.data();
  p[0] = 1;
  p[1] = code;
  PutBigEndian(p + 2, static_cast<uint64_t>(pcode), 8);
  PutBigEndian(p + 10, static_cast<uint32_t>(oid), 4);
  PutBigEndian(p + 14, static_cast<uint32_t>(key), 4);
  PutBigEndian(p + 18, static_cast<uint32_t>(length), 4);
}

Bytes MakeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t key, ByteView payload) {
  uint8_t header[kFrameHeaderSize];
  PutFrameHeader(header, code, pcode, oid, key, static_cast<int32_t>(payload.size()));
  Bytes frame(kFrameHeaderSize + payload.size());
  std::memcpy(frame.data(), header, kFrameHeaderSize);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty())
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

RawFrame ReadRawFrame(io::DataInputX& in, int32_t max_payload) {
  RawFrame f;
  f.source = in.ReadByte();
  f.code = in.ReadByte();
  f.pcode = in.ReadLong();
  f.oid = in.ReadInt();
  f.key = in.ReadInt();
  int32_t len = in.ReadInt();
  // The length comes off the wire, so it is checked before ReadBytes is asked for that much. Zero
  // and exactly max_payload are accepted.
  if (len < 0 || len > max_payload) {
    throw Fault(Sprintf("read byte is overflowed max:%d len: %d", max_payload, len));
  }
  f.data = in.ReadBytes(len);
  return f;
}

int32_t CipherDescriptor(uint8_t code, int32_t cypher_level) {
  switch (code) {
    case NET_KEY_RESET_LEVEL:
      if (cypher_level == 0) return 0;
      // Bits 24 to 31 hold 1 and bits 16 to 23 the key length in bytes: level 256 gives 256 / 8 =
      // 32 = 0x20, so 0x01200000.
      return static_cast<int32_t>((1u << 24) |
                                  ((static_cast<uint32_t>(cypher_level / 8) & 0xff) << 16));
    case NET_AUTO_ONAME:
      // The same layout written out for level 128: 128 / 8 = 16 = 0x10.
      return cypher_level == 128 ? 0x01100000 : 0;
    default:
      return 0;
  }
}

uint8_t KeyRequestCode(int32_t cypher_level) {
  return cypher_level == 128 ? NET_KEY_RESET : NET_KEY_RESET_LEVEL;
}

std::string_view SendLabel(SecurityFlag flag, int32_t level, bool has_cypher) {
  if (level == 0) return "Send NET_NORMAL ";
  switch (flag) {
    case SecurityFlag::kHide:
      return has_cypher ? "Send NET_SECURE_HIDE " : "Send NET_SECURE_HIDE Default ";
    case SecurityFlag::kCipher:
      return has_cypher ? "Send NET_SECURE_CYPHER " : "Send NET_SECURE_CYPHER Default ";
    case SecurityFlag::kPlain:
      break;
  }
  return "Send Default ";
}

Bytes EncodePayload(SecurityFlag flag, const pack::Pack& pack, int32_t level,
                    const secure::SessionKeys& keys) {
  Bytes out;
  AppendPayload(out, flag, pack, level, keys);
  return out;
}

namespace {

// The encoding that `flag` takes at `level`; a fault when it needs a session cipher there is none.
SecurityFlag PayloadForm(SecurityFlag flag, int32_t level, const secure::SessionKeys& keys) {
  // Level 0 turns every flag into plain, so no session keys are needed there.
  const SecurityFlag form = level == 0 ? SecurityFlag::kPlain : flag;
  if (form != SecurityFlag::kPlain && !KeysAtLevel(keys, level)) {
    throw Fault(Sprintf("no session cipher at cypher_level %d", level));
  }
  return form;
}

// Above level 0 a hidden or ciphered payload: the pack stream (ToBytesPack) at out[start..], for
// the cipher zero-padded to whole blocks of level / 8 bytes (ToBytesPackECB) and then of 16
// (Encrypt), hidden or enciphered in place.
void SealPayload(Bytes& out, size_t start, SecurityFlag form, int32_t level,
                 const secure::SessionKeys& keys) {
  switch (form) {
    case SecurityFlag::kHide:
      keys.Cypher->HideInPlace(out.data() + start, out.size() - start);
      break;
    case SecurityFlag::kCipher: {
      constexpr size_t kAesBlock = 16;
      const size_t block = static_cast<size_t>(level / 8);
      size_t size = out.size() - start;
      // Two roundings are needed because a level's block need not be a multiple of 16: at level
      // 192 the block is 24, so 50 bytes become 72 and then 80. At level 128 both steps give 64.
      size = (size + block - 1) / block * block;
      size = (size + kAesBlock - 1) / kAesBlock * kAesBlock;
      out.resize(start + size, 0);
      // A failed encryption cuts the buffer back to start, leaving an empty payload and the
      // caller's earlier bytes.
      if (!keys.Cypher->EncryptInPlace(out.data() + start, size)) out.resize(start);
      break;
    }
    case SecurityFlag::kPlain:
      break;
  }
}

}  // namespace

void AppendPayload(Bytes& out, SecurityFlag flag, const pack::Pack& pack, int32_t level,
                   const secure::SessionKeys& keys) {
  // Done first, so that a missing cipher throws before out is touched.
  const SecurityFlag form = PayloadForm(flag, level, keys);
  const size_t start = out.size();
  // The writer takes over the buffer and appends behind the bytes already there. Both paths must
  // release it back into out; on a fault the partial pack is also cut off, so the caller's earlier
  // bytes survive.
  io::DataOutputX writer(std::move(out));
  try {
    pack::WritePack(writer, pack);
  } catch (...) {
    out = writer.Release();
    out.resize(start);
    throw;
  }
  out = writer.Release();
  SealPayload(out, start, form, level, keys);
}

void AppendPayload(Bytes& out, SecurityFlag flag, ByteView stream, int32_t level,
                   const secure::SessionKeys& keys) {
  const SecurityFlag form = PayloadForm(flag, level, keys);
  const size_t start = out.size();
  // The stream must not view out itself, since the insert may reallocate the buffer.
  out.insert(out.end(), stream.begin(), stream.end());
  SealPayload(out, start, form, level, keys);
}

Bytes EncodePayload(SecurityFlag flag, ByteView stream, int32_t level,
                    const secure::SessionKeys& keys) {
  Bytes out;
  // Leaves room for the cipher's padding, at most 31 bytes at levels 128, 192 and 256, so sealing
  // need not reallocate.
  out.reserve(stream.size() + 32);
  AppendPayload(out, flag, stream, level, keys);
  return out;
}

Bytes PackStream(const pack::Pack& pack) {
  return io::WriteExact([&](io::DataOutputX& out) { pack::WritePack(out, pack); });
}

std::optional<Bytes> DecodePayload(TcpReturn frame, int32_t level,
                                   const secure::SessionKeys& keys) {
  // At level 0 the data is returned as received, without looking at the frame's code or transfer
  // key.
  if (level == 0) return std::move(frame.Data);
  // A frame sealed under other session keys could not be decoded with these, so it is dropped
  // without a fault.
  if (frame.TransferKey != keys.TRANSFER_KEY || !KeysAtLevel(keys, level)) return std::nullopt;
  // Only the two lowest bits of the code select the form; higher bits are ignored here.
  switch (frame.Code & 3) {
    case NET_SECURE_HIDE:
      keys.Cypher->Hide(frame.Data);
      return std::move(frame.Data);
    case NET_SECURE_CYPHER:
      // A ciphertext that is not whole blocks is no frame of ours: dropped, not zero-filled.
      if (Result<Bytes> plain = keys.Cypher->DecryptWhole(frame.Data); plain.ok()) {
        return std::move(plain).value();
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

ReceivedPack DecodeReceivedPack(ByteView payload) {
  io::DecodeBudget budget(ReceivedPackLimits(payload.size()));
  pack::PackPtr p = pack::ToPackWithin(payload, budget);
  // Read before the record check, which works on the same budget, so whatever that check draws is
  // not part of held.
  const int64_t held = budget.bytes();
  pack::CheckRecordsWithin(*p, budget);
  return ReceivedPack{std::move(p), held};
}

}  // namespace tarvek::agent::net
