#include "agent/net/frame.h"

#include <cstring>

#include "agent/util/crypto/cypher.h"
#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/zip_pack.h"

namespace tarvek::agent::net {

namespace {

void PutBigEndian(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Whether the session keys can hide and encipher at `level` (above 0).
bool KeysAtLevel(const secure::SessionKeys& keys, int32_t level) {
  return keys.Cypher != nullptr && keys.Cypher->level() == level;
}

}  // namespace

void PutFrameHeader(uint8_t (&header)[kFrameHeaderSize], uint8_t code, int64_t pcode, int32_t oid,
                    int32_t key, int32_t length) {
  header[0] = 1;
  header[1] = code;
  PutBigEndian(header + 2, static_cast<uint64_t>(pcode), 8);
  PutBigEndian(header + 10, static_cast<uint32_t>(oid), 4);
  PutBigEndian(header + 14, static_cast<uint32_t>(key), 4);
  PutBigEndian(header + 18, static_cast<uint32_t>(length), 4);
}

Bytes MakeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t key, ByteView payload) {
  uint8_t header[kFrameHeaderSize];
  PutFrameHeader(header, code, pcode, oid, key, static_cast<int32_t>(payload.size()));
  Bytes frame(kFrameHeaderSize + payload.size());
  std::memcpy(frame.data(), header, kFrameHeaderSize);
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
      return static_cast<int32_t>((1u << 24) |
                                  ((static_cast<uint32_t>(cypher_level / 8) & 0xff) << 16));
    case NET_AUTO_ONAME:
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
  if (level == 0) return pack::ToBytesPack(pack);
  if (flag != SecurityFlag::kPlain && !KeysAtLevel(keys, level)) {
    throw Fault(Sprintf("no session cipher at cypher_level %d", level));
  }
  switch (flag) {
    case SecurityFlag::kHide: {
      Bytes b = pack::ToBytesPack(pack);
      keys.Cypher->Hide(b);
      return b;
    }
    case SecurityFlag::kCipher:
      return keys.Cypher->Encrypt(pack::ToBytesPackECB(pack, level / 8));
    case SecurityFlag::kPlain:
      break;
  }
  return pack::ToBytesPack(pack);
}

std::optional<Bytes> DecodePayload(TcpReturn frame, int32_t level,
                                   const secure::SessionKeys& keys) {
  if (level == 0) return std::move(frame.Data);
  if (frame.TransferKey != keys.TRANSFER_KEY || !KeysAtLevel(keys, level)) return std::nullopt;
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
  const int64_t held = budget.bytes();
  pack::CheckRecordsWithin(*p, budget);
  return ReceivedPack{std::move(p), held};
}

}  // namespace tarvek::agent::net
