/*
 * Labels the sender of a datagram and decides from that label whether its relayed packs are
 * applied. Host text is turned into one 16-byte form, so IPv4, IPv4-mapped and IPv6 spellings can
 * be compared byte by byte. UdpSender and UnixSender set the kind once; RelayAllowed reads the
 * kind first and parses the host again only for kOther. No state is kept between calls.
 */
#include "agent/intake/datagram.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/base/format.h"

namespace tarvek::agent::intake {
namespace {

using Address16 = std::array<uint8_t, 16>;

// The address as 16 bytes, an IPv4 address in its IPv4-mapped form; nothing for another text.
std::optional<Address16> ParseAddress(std::string_view host) {
  // inet_pton reads up to a terminating null, which a string_view does not promise.
  const std::string text(host);
  Address16 out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4.s_addr, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

bool IsV4Mapped(const Address16& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

bool IsLoopbackAddress(std::string_view host) {
  const std::optional<Address16> a = ParseAddress(host);
  if (!a) return false;
  if (IsV4Mapped(*a)) return (*a)[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if ((*a)[i] != 0) return false;
  }
  return (*a)[15] == 1;
}

DatagramSender UdpSender(std::string_view host, int port) {
  DatagramSender s;
  s.kind = IsLoopbackAddress(host) ? SenderKind::kLoopback : SenderKind::kOther;
  s.host = std::string(host);
  s.text = host.find(':') == std::string_view::npos ? Sprintf("%s:%d", host, port)
                                                    : Sprintf("[%s]:%d", host, port);
  return s;
}

DatagramSender UnixSender(std::string_view name) {
  DatagramSender s;
  s.kind = SenderKind::kUnix;
  s.text = name.empty() ? std::string("unix") : std::string(name);
  return s;
}

bool RelayAllowed(const DatagramSender& sender, const std::vector<std::string>& allowed) {
  if (sender.kind == SenderKind::kLoopback || sender.kind == SenderKind::kUnix) return true;
  if (allowed.empty()) return false;
  const std::optional<Address16> from = ParseAddress(sender.host);
  if (!from) return false;
  for (const std::string& entry : allowed) {
    const std::optional<Address16> a = ParseAddress(entry);
    // Comparing bytes rather than text lets two spellings of one address match, such as hex digits
    // in upper and lower case.
    if (a && *a == *from) return true;
  }
  return false;
}

}  // namespace tarvek::agent::intake
