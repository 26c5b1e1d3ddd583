// Frames of the collector link, the same in both directions (integers big-endian):
//
//   source u8 (1 from the agent) | code u8 | PCODE i64 | OID i32 | key field i32 | length i32 |
//   payload (length bytes)
//
// Data frames carry a pack stream in the form named by the two low bits of the code: 0 plain,
// 1 hidden (XOR with the session hide key), 2 ciphered (zero-padded, session cipher). The key
// field of data frames is the connection's transfer key; in the key and object-name requests it
// is the cipher descriptor. Received lengths are checked before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/secure/security_session.h"
#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/decode_budget.h"
#include "common/lang/pack/pack.h"
#include "common/lang/pack/pack_factory.h"

namespace tarvek::agent::net {

inline constexpr uint8_t NET_NORMAL = 0;
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;
inline constexpr uint8_t NET_AUTO_ONAME = 252;
inline constexpr uint8_t NET_KEY_RESET_LEVEL = 253;
inline constexpr uint8_t NET_TIME_SYNC = 254;
inline constexpr uint8_t NET_KEY_RESET = 255;

// How a data frame carries its pack stream: its code, chosen per pack by the send entry points
// from encrypt_level (agent/data/send.h).
enum class SecurityFlag : uint8_t {
  kPlain = NET_NORMAL,
  kHide = NET_SECURE_HIDE,
  kCipher = NET_SECURE_CYPHER,
};
constexpr uint8_t FrameCode(SecurityFlag flag) { return static_cast<uint8_t>(flag); }

inline constexpr int kFrameHeaderSize = 22;
inline constexpr int32_t kMaxFramePayload = 8388608;
inline constexpr int32_t kMaxKeyReplyPayload = 1024;

// One received frame, every header field kept.
struct RawFrame {
  uint8_t source = 0;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t key = 0;
  Bytes data;
};

// One received frame of this agent; `empty` (code 0, no data) when nothing usable was read.
struct TcpReturn {
  uint8_t Code = 0;
  Bytes Data;
  int32_t TransferKey = 0;
};

// A whole frame written by the agent (source 1).
Bytes MakeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t key, ByteView payload);
// The 22 header bytes of that frame, for a payload of `length` bytes.
void PutFrameHeader(std::span<uint8_t, kFrameHeaderSize> header, uint8_t code, int64_t pcode,
                    int32_t oid, int32_t key, int32_t length);

// Reads one frame; a length below 0 or above `max_payload` raises a fault.
RawFrame ReadRawFrame(io::DataInputX& in, int32_t max_payload);

// The 4-byte cipher descriptor of a key request (code 253 / 255) or object-name request (252),
// as the big-endian integer that fills the key field.
int32_t CipherDescriptor(uint8_t code, int32_t cypher_level);

// The code of the key request at a level: 255 at 128, else 253.
uint8_t KeyRequestCode(int32_t cypher_level);

// The label of the sender's debug line: which encoding EncodePayload takes for the flag at the
// level, with or without a session cipher.
std::string_view SendLabel(SecurityFlag flag, int32_t level, bool has_cypher);

// The payload of a data frame for a pack under a security flag (the sender's encoding).
// `level` is cypher_level; `keys` the current session keys. At a level above 0 a hidden or
// ciphered payload needs a session cipher made at that level: without one this raises a Fault
// rather than letting the pack stream out plain.
Bytes EncodePayload(SecurityFlag flag, const pack::Pack& pack, int32_t level,
                    const secure::SessionKeys& keys);
// The same payload appended to `out` after what it holds, built where it stays: the pack is written
// into `out`, padded, then hidden or enciphered in place, and `out` keeps its storage, so that a
// sender that reuses one buffer (a frame's header room, then the payload) allocates nothing per
// pack. A failure of the cipher leaves the payload empty, as EncodePayload's; on a fault `out` is
// cut back to what it held.
void AppendPayload(Bytes& out, SecurityFlag flag, const pack::Pack& pack, int32_t level,
                   const secure::SessionKeys& keys);
// The same over a pack stream written beforehand (PackStream): the send queue holds streams, so
// that a pack is written, and freed, on the thread that made it.
void AppendPayload(Bytes& out, SecurityFlag flag, ByteView stream, int32_t level,
                   const secure::SessionKeys& keys);
Bytes EncodePayload(SecurityFlag flag, ByteView stream, int32_t level,
                    const secure::SessionKeys& keys);
// A pack's stream (WritePack), in an array of its exact size.
Bytes PackStream(const pack::Pack& pack);

// The pack stream carried by a received data frame, or nothing when the frame is to be dropped:
// at a level above 0 a stale key field, a plain code (0 or 3) or the want of a session cipher
// made at that level drops it, and a hidden or ciphered payload is decoded with the session
// cipher (a ciphertext that is not whole blocks drops the frame); at level 0 the payload is taken
// as it came. The frame's bytes are reused where they can be (pass it by std::move).
std::optional<Bytes> DecodePayload(TcpReturn frame, int32_t level, const secure::SessionKeys& keys);

// The decoding budget of a pack from the collector, in proportion to the payload that carries it
// (pack_factory.h).
using pack::kReceivedBaseBytes;
using pack::kReceivedBaseElements;
using pack::kReceivedBytesPerByte;
using pack::kReceivedBytesPerElement;
using pack::kReceivedMaxChain;
using pack::kReceivedMaxDepth;
using pack::ReceivedPackLimits;

// A pack from the collector and the memory its budget estimated for it.
struct ReceivedPack {
  pack::PackPtr pack;
  int64_t bytes = 0;
};
// The first pack of a received payload, decoded within ReceivedPackLimits(payload.size()), and
// the packs a zip pack of it holds decoded within the same budget and dropped, so that a zip that
// expands beyond what its frame may cost is refused on arrival (CheckRecordsWithin, zip_pack.h).
// `bytes` is what the pack itself holds. Raises io::DecodeRefused beyond the budget, a Fault for
// a malformed pack.
ReceivedPack DecodeReceivedPack(ByteView payload);

}  // namespace tarvek::agent::net
