// Datagram: one datagram copy as a worker takes it from the hand-over, with the sender it came
// from, so that the dispatch can tell where a relayed pack came from.
//
// The sender's kind is fixed when the datagram is read: a UDP sender on a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.x.y.z) is kLoopback, a unix-socket sender kUnix, any other
// kOther. A default sender is kOther, the kind trusted least.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.h"

namespace tarvek::agent::intake {

enum class SenderKind { kLoopback, kUnix, kOther };

struct DatagramSender {
  SenderKind kind = SenderKind::kOther;
  std::string host;  // the UDP source address text (no port); empty for a unix sender
  std::string text;  // for log lines: "host:port", "[v6]:port" or the unix socket name
};

struct Datagram {
  Bytes data;
  DatagramSender sender;
};

// A UDP sender at `host` (IPv4 dotted or IPv6 text) and `port`; the kind from the address.
DatagramSender UdpSender(std::string_view host, int port);
// A unix-socket sender with the socket name `name` (empty for an unbound socket).
DatagramSender UnixSender(std::string_view name);

// Whether `host` is an IPv4 or IPv6 loopback address, the IPv4-mapped form included.
bool IsLoopbackAddress(std::string_view host);

// Whether a relayed pack (types 30 and 244) from `sender` is applied: always from loopback and
// from the unix socket; from any other sender only when one of `allowed` (address texts, IPv4 or
// IPv6, an IPv4 address also matching its IPv4-mapped form) is the sender's address. Entries
// that are not addresses match nothing.
bool RelayAllowed(const DatagramSender& sender, const std::vector<std::string>& allowed);

}  // namespace tarvek::agent::intake
