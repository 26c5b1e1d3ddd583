#include "agent/net/frame.h"

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::agent::net {

Bytes MakeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t key, ByteView payload) {
  io::DataOutputX out;
  out.WriteByte(1);
  out.WriteByte(code);
  out.WriteLong(pcode);
  out.WriteInt(oid);
  out.WriteInt(key);
  out.WriteInt(static_cast<int32_t>(payload.size()));
  out.WriteBytes(payload);
  return out.ToByteArray();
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

Bytes EncodePayload(uint8_t flag, const pack::Pack& pack, int32_t level,
                    const secure::SessionKeys& keys) {
  if (level == 0) return pack::ToBytesPack(pack);
  switch (flag & 3) {
    case NET_SECURE_HIDE: {
      Bytes b = pack::ToBytesPack(pack);
      if (keys.Cypher) keys.Cypher->Hide(b);
      return b;
    }
    case NET_SECURE_CYPHER:
      if (!keys.Cypher) return pack::ToBytesPack(pack);
      return keys.Cypher->Encrypt(pack::ToBytesPackECB(pack, level / 8));
    default:
      return pack::ToBytesPack(pack);
  }
}

std::optional<Bytes> DecodePayload(const TcpReturn& frame, int32_t level,
                                   const secure::SessionKeys& keys) {
  if (level == 0) return frame.Data;
  if (frame.TransferKey != keys.TRANSFER_KEY) return std::nullopt;
  switch (frame.Code & 3) {
    case NET_SECURE_HIDE: {
      Bytes b = frame.Data;
      if (keys.Cypher) keys.Cypher->Hide(b);
      return b;
    }
    case NET_SECURE_CYPHER:
      if (!keys.Cypher) return frame.Data;
      return keys.Cypher->Decrypt(frame.Data);
    default:
      return std::nullopt;
  }
}

}  // namespace tarvek::agent::net
