// IPv4 address forms and the host's own addresses.
//
// An IPv4 address as a signed 32-bit integer is its four bytes in big-endian order
// (2130706433 is 127.0.0.1). The conversions never fail: malformed input gives the zero address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"

struct sockaddr_storage;

namespace tarvek::iputil {

// The four big-endian bytes of `ip` through ToString; the two names do the same.
std::string ToStringInt(int32_t ip);
std::string ToStringFrInt(int32_t ip);
// The first four bytes as unsigned decimals joined by '.'; fewer than four bytes (an absent
// array included) give "0.0.0.0".
std::string ToString(ByteView ip);
// Four bytes from a dotted text: each of exactly four parts read as a signed decimal and kept
// modulo 256 (256 gives 0, -1 gives 255); a part that is not a number leaves its byte 0. Any
// other text gives four zero bytes.
Bytes ToBytes(std::string_view text);
// The first four bytes as a big-endian signed integer; 0 for fewer than four bytes.
int32_t ToInt(ByteView ip);
// ToInt(ToBytes(text)), without making the bytes.
int32_t TextToInt(std::string_view text);

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  std::string name;  // interface name
  bool up = false;   // the interface is up
  Bytes address;     // 4 bytes (IPv4) or 16 bytes (IPv6); any other length is ignored
};

// The addresses of the host's interfaces, ordered by interface index and, within an interface, in
// the order the system gives them; nullopt when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// The non-loopback addresses of the interfaces that are up, joined by ',': interface by
// interface in the order in which the interfaces first appear in `addresses`, and within an
// interface the IPv4 addresses before the IPv6 ones, each in listing order. IPv4 is written in
// dotted decimal, IPv6 in its standard text (lower-case hex, the longest run of two or more zero
// groups as "::", an IPv4-mapped address in dotted decimal). Loopback addresses are 127.0.0.0/8,
// ::1 and the IPv4-mapped form of 127.0.0.0/8.
std::string GetIPsToString(const std::vector<InterfaceAddress>& addresses);
// The same over ListInterfaceAddresses(), or "" when the list cannot be read. The text goes into
// the agent's object name and id, so its order must not depend on how the system groups them.
std::string GetIPsToString();

// The host text (IPv4 dotted, IPv6 standard form) and the port of a socket address; nullopt for
// a family other than IPv4 and IPv6.
struct SocketHost {
  std::string host;
  int port = 0;
};
std::optional<SocketHost> SocketAddressHost(const sockaddr_storage& address);

}  // namespace tarvek::iputil
