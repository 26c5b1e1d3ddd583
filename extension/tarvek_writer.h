// The datagram writer: the extension's only channel to the agent.
//
// One UDP socket per process (opened at module start, closed at shutdown) sends whole datagrams
// to the agent's address; nothing is ever read from it. Each thread gathers its request's packets
// in its 64 KiB buffer (`tarvek_send_packet` of the globals) and sends them as one datagram when a
// flush rule fires, so a datagram only ever holds packets of one request.
//
// Packet on the wire (every integer big-endian):
//   byte 0       wire type
//   bytes 1-4    version, always 10110
//   bytes 5-8    body length (packet length - 9)
//   bytes 9-     body; its first field is the request's `iid` (int64)
// Body fields: int64 / int32 / uint16 as 8 / 4 / 2 bytes; a text is a uint16 byte count and the
// bytes (no terminator; an absent text has count 0); a capped text is cut to its cap; a number
// text is a text of decimal ASCII, the value 0 written as the empty text.
//
// Bounds: no packet exceeds 65507 bytes (the largest UDP payload). A text is cut at 65535 bytes
// and at the room left in the packet, keeping 256 bytes for the fixed fields after it; such a cut
// (beyond the text's own cap) is logged "KX218 iid=%lld, type=%d, text cut %u to %u" and the packet
// still goes. Pending bytes are sent first whenever a packet would take them past 49152.
//
// Failures never reach PHP: they are written to PHP's error log as one "KX..." line each (formatted
// into a 255-byte buffer) and reported by return value. All functions but the socket's open and
// close act on the calling thread's globals only.
#ifndef TARVEK_EXTENSION_TARVEK_WRITER_H_
#define TARVEK_EXTENSION_TARVEK_WRITER_H_

#include <netinet/in.h>
#include <stdint.h>

#include "contract/packet_type.h"
#include "php_tarvek.h"

// The wire codes come from the contract; the others are the extension's own: 3, 5, 6, 8 and 9 are
// sent by no routine, and 15, sent only for a named SQL parameter (which no routine asks for), is
// the code the agent reads as a result set.
enum tarvek_packet_type {
  PACKET_BLANK = 0,
  PACKET_REQUEST = tarvek::contract::kTypeTxStart,
  PACKET_DB_CONN = tarvek::contract::kTypeTxDbc,
  PACKET_DB_FETCH = 3,
  PACKET_DB_SQL = tarvek::contract::kTypeTxSql,
  PACKET_DB_SQL_START = 5,
  PACKET_DB_SQL_END = 6,
  PACKET_HTTPC = tarvek::contract::kTypeTxHttpc,
  PACKET_HTTPC_START = 8,
  PACKET_HTTPC_END = 9,
  PACKET_ERROR = tarvek::contract::kTypeTxError,
  PACKET_MESSAGE = tarvek::contract::kTypeTxMessage,
  PACKET_METHOD = tarvek::contract::kTypeTxMethod,
  PACKET_SECURE_MESSAGE = tarvek::contract::kTypeTxSecureMessage,
  PACKET_SQL_PARAM = tarvek::contract::kTypeTxSqlParam,
  PACKET_SQL_PARAM_NAMED = tarvek::contract::kTypeTxResultSet,
  PACKET_PARAM = tarvek::contract::kTypeTxParam,
  PACKET_ACTIVE_STACK_1 = tarvek::contract::kTypeActiveStack1,
  PACKET_ACTIVE_STACK = tarvek::contract::kTypeActiveStack,
  PACKET_ACTIVE_STATS = tarvek::contract::kTypeActiveStats,
  PACKET_DBCONN_POOL = tarvek::contract::kTypeDbConPool,
  PACKET_REQUEST_START_END = tarvek::contract::kTypeTxStartEnd,
  PACKET_REQUEST_END = tarvek::contract::kTypeTxEnd,
  // Internal types: never on the wire (201, 202 and 204 go as 12, 203 as 7).
  PACKET_INTERNAL_METHOD = 201,
  PACKET_EXTERNAL_METHOD = 202,
  PACKET_HTTPC_MULTI = 203,
  PACKET_SESSION_METHOD = 204,
  PACKET_DB_CONN_ERROR = 205,
  PACKET_DB_SQL_ERROR = 206,
  PACKET_HTTPC_ERROR = 207,
};

enum {
  TARVEK_PACKET_VERSION = tarvek::contract::kPacketVersion,
  TARVEK_PACKET_HEADER_SIZE = tarvek::contract::kPacketHeaderSize,
  TARVEK_PACKET_MAX_SIZE = 65507,      // largest packet the writer builds
  TARVEK_PACKET_PRESEND_SIZE = 49152,  // pending bytes that leave before a packet would pass them
};

// Process-wide socket state, set by tarvek_socket_connect (module start) before any request runs.
extern int tarvek_sock_fd;                  // -1 when no socket is open
extern struct sockaddr_in tarvek_si_other;  // the agent's address
extern int tarvek_sock_fd_len;              // sizeof(tarvek_si_other)

// Opens the socket (send buffer raised to 2 MiB) and reads the agent's address from
// `tarvek.net_udp_host` (dotted IPv4 only) and `tarvek.net_udp_port`. 0, or -1 after "KX201" or
// "KX203-001"; after "KX203-001" the address stays unusable, so every later send fails and logs.
int tarvek_socket_connect();
// Closes the socket; 0.
int tarvek_socket_close();

// Full buffer reset (request start, module start, the short end-of-request modes): body zeroed,
// offset, count and sent 0, last_time now.
void tarvek_socket_init();
// Reset after a send: body zeroed, offset and count 0, sent + 1, last_time now.
void tarvek_packet_init();

// Appends one encoded packet of `size` bytes and applies the flush rules (force, count limit,
// time limit). 0, or -1 when a datagram sent in this call failed ("KX206"/"KX208"; its packets are
// dropped) or the packet is larger than the buffer (nothing appended).
int tarvek_socket_send(const unsigned char* packet, uint32_t size, int force);
// Sends the pending bytes now, as a forced send does; nothing pending sends nothing. 0, or -1 after
// "KX208" (the pending packets are dropped).
int tarvek_socket_flush();

// Encodes the packet of `type` from the thread's request record in the staging area and appends
// it. Type 255 applies the end-of-request modes (ignore, base-time 254, end 255). A type with no
// packet writes nothing and returns 0. -1 after a failed append, logged with the type's "KX" line.
int tarvek_socket_send_type(int type);

// Encoders: write at `offset` of `buf` and return the offset after what they wrote.
int tarvek_int64_to_uchar_array(unsigned char* buf, int offset, int64_t value);
int tarvek_int_to_uchar_array(unsigned char* buf, int offset, int32_t value);
int tarvek_short_to_uchar_array(unsigned char* buf, int offset, int16_t value);
// Copies `size` bytes of `src` from `src_offset`; nothing for size 0.
int tarvek_uchar_array_to_uchar_array(unsigned char* buf, int offset, const unsigned char* src,
                                      int src_offset, int size);
// A text; none writes length 0; longer than 65535 bytes is cut to 65535.
int tarvek_write_str(unsigned char* buf, int offset, const char* text);
// A text cut to its first `cap` bytes (and to 65535).
int tarvek_write_str_max(unsigned char* buf, int offset, const char* text, int cap);
// Number texts: 0 as the empty text, else the decimal digits.
int tarvek_write_int_to_str(unsigned char* buf, int offset, int32_t value);
int tarvek_write_int64_to_str(unsigned char* buf, int offset, int64_t value);
// The seven trace fields of a packet built in the staging area `buf` (offsets count from the
// packet's first byte): mtid, mdepth, mcaller_txid, mcaller_pcode as number texts, then the texts
// mcaller_spec, mcaller_url, mcaller_poid_key, each cut to the room left (logged with `type`).
int tarvek_write_mtrace(unsigned char* buf, int offset, const tarvek_mtrace* mtrace, int type);

// Decoders: read big-endian bytes at `offset` into `out` and return the offset after them.
int tarvek_uchar_array_to_int64(const unsigned char* buf, int offset, int64_t* out);
int tarvek_uchar_array_to_int64_5(const unsigned char* buf, int offset, int64_t* out);  // unsigned
int tarvek_uchar_array_to_int(const unsigned char* buf, int offset, int32_t* out);
int tarvek_uchar_array_to_int_3(const unsigned char* buf, int offset, int32_t* out);  // unsigned
int tarvek_uchar_array_to_short(const unsigned char* buf, int offset, int16_t* out);

#endif  // TARVEK_EXTENSION_TARVEK_WRITER_H_
