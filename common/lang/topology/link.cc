/*
 * Implements an IPv4 address and port as a value that can be compared, hashed, printed, written to
 * bytes and made from a host text. Equals and HashCode rest on the same two fields, so equal links
 * hash alike, as a keyed set needs; for the same reason a link should not be changed while it is a
 * key.
 */
#include "common/lang/topology/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "common/base/format.h"
#include "common/util/hash/hash.h"
#include "common/util/iputil/iputil.h"

namespace tarvek::topology {

bool LINK::Include(const LINK& other) const {
  return IP == other.IP && (Port == 0 || Port == other.Port);
}

bool LINK::Equals(const hmap::LinkedKey& other) const {
  const auto* link = dynamic_cast<const LINK*>(&other);
  return link != nullptr && IP == link->IP && Port == link->Port;
}

uint64_t LINK::Hash() const { return static_cast<uint64_t>(static_cast<int64_t>(HashCode())); }

int32_t LINK::HashCode() const {
  // With a CRC of 0x12340000 and port 80 (0x50) the result is 0x12340050.
  return static_cast<int32_t>(static_cast<uint32_t>(hash::Hash(IP)) | static_cast<uint32_t>(Port));
}

std::string LINK::ToString() const {
  if (IP.size() != 4) return Sprintf("0.0.0.0:%d", Port);
  return Sprintf("%s:%d", iputil::ToString(IP), Port);
}

void LINK::ToBytes(io::DataOutputX& out) const {
  out.WriteBlob(IP);
  out.WriteInt(Port);
}

LINK& LINK::ToObject(io::DataInputX& in) {
  // Both reads finish before either field is set, so a reader fault leaves the link as it was.
  Bytes ip = in.ReadBlob();
  const int32_t port = in.ReadInt();
  IP = std::move(ip);
  Port = port;
  return *this;
}

LINKPtr CreateLINK(std::string_view address, int32_t port) {
  auto link = std::make_shared<LINK>();
  const std::string host(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return link;
  // Releases the resolver's list when the function ends, after the address bytes have been copied
  // out of it.
  struct Free {
    addrinfo* p;
    ~Free() { freeaddrinfo(p); }
  } free_result{result};

  if (result != nullptr && result->ai_addr != nullptr) {
    if (result->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
      std::memcpy(link->IP.data(), &sin->sin_addr, 4);
    } else if (result->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        // A mapped address has the form ::ffff:a.b.c.d, so the IPv4 bytes are the last 4 of its
        // 16, from offset 12.
        std::memcpy(link->IP.data(), sin6->sin6_addr.s6_addr + 12, 4);
      }
    }
  }
  link->Port = port;
  return link;
}

}  // namespace tarvek::topology
