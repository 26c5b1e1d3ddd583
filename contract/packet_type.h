// The datagram packets from the PHP extension to the agent: the header every packet starts with and
// the type codes of its first byte. The extension writes these packets and the agent's intake reads
// them; both take the numbers from here.
//
// Packet on the wire (integers big-endian):
//   byte 0       type, one of the codes below
//   bytes 1-4    version (int32); the extension always writes kPacketVersion
//   bytes 5-8    body length (int32), the packet's length less kPacketHeaderSize
//   bytes 9-     body, laid out as the type and the version say
// A datagram is a run of whole packets.
#ifndef TARVEK_CONTRACT_PACKET_TYPE_H_
#define TARVEK_CONTRACT_PACKET_TYPE_H_

#include <cstddef>
#include <cstdint>

namespace tarvek::contract {

inline constexpr size_t kPacketHeaderSize = 9;
// The body layout version the extension writes.
inline constexpr int32_t kPacketVersion = 10110;

// Type codes of byte 0.
inline constexpr uint8_t kTypeTxStart = 1;  // request start
inline constexpr uint8_t kTypeTxDbc = 2;    // database connection
inline constexpr uint8_t kTypeTxSql = 4;
inline constexpr uint8_t kTypeTxHttpc = 7;  // HTTP call
inline constexpr uint8_t kTypeTxError = 10;
inline constexpr uint8_t kTypeTxMessage = 11;
inline constexpr uint8_t kTypeTxMethod = 12;
inline constexpr uint8_t kTypeTxSecureMessage = 13;
inline constexpr uint8_t kTypeTxSqlParam = 14;
inline constexpr uint8_t kTypeTxResultSet = 15;
inline constexpr uint8_t kTypeTxWebSocket = 16;
inline constexpr uint8_t kTypeTxParam = 30;
inline constexpr uint8_t kTypeActiveStack1 = 39;  // the active stack of a request's end
inline constexpr uint8_t kTypeActiveStack = 40;
inline constexpr uint8_t kTypeActiveStats = 41;
inline constexpr uint8_t kTypeDbConPool = 42;
inline constexpr uint8_t kTypeConfig = 230;
inline constexpr uint8_t kTypeRelay = 244;
inline constexpr uint8_t kTypeTxStartEnd = 254;  // request start and end in one packet
inline constexpr uint8_t kTypeTxEnd = 255;       // request end

}  // namespace tarvek::contract

#endif  // TARVEK_CONTRACT_PACKET_TYPE_H_
