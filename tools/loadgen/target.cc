/*
 * Resolves the destination once, then sends datagrams to it from a pool of unconnected sockets.
 * Open fills the address, its length and the socket family from the UDP or the unix branch before
 * creating sockets, so every source shares one destination and one family. Send picks a socket by
 * index and passes that stored address on each call.
 */
#include "tools/loadgen/target.h"

#include <netdb.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tarvek::loadgen {
namespace {

// The PHP side raises its send buffer to this size.
constexpr int kSendBufferBytes = 2 * 1024 * 1024;

}  // namespace

Result<Target> Target::Open(const std::string& udp, const std::string& unix_path, int sockets) {
  Target t;
  int family = AF_UNIX;
  if (!udp.empty()) {
    // Splitting at the last colon keeps those of a v6 address in the host: "[::1]:6600" gives
    // "[::1]" and "6600". An empty host or port is refused here.
    const size_t colon = udp.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == udp.size()) {
      return Result<Target>::Failure("--udp: expected host:port, got '" + udp + "'");
    }
    std::string host = udp.substr(0, colon);
    const std::string port = udp.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // The port must be a number; service names are not looked up. The family stays unset in the
    // hints, so v4 and v6 results are both accepted.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      return Result<Target>::Failure("--udp: cannot resolve '" + udp + "': " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    // Only the first result is used, and it is copied because the list is freed when this block
    // ends.
    std::memcpy(&t.addr_, found->ai_addr, found->ai_addrlen);
    t.addr_len_ = found->ai_addrlen;
    family = found->ai_family;
  } else {
    sockaddr_un un{};
    if (unix_path.size() >= sizeof(un.sun_path)) {
      return Result<Target>::Failure("--unix: path longer than " +
                                     std::to_string(sizeof(un.sun_path) - 1) + " bytes");
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, unix_path.data(), unix_path.size());
    std::memcpy(&t.addr_, &un, sizeof(un));
    // The length covers the path and its terminating zero, which the zeroed struct supplies; the
    // size check above reserved that byte.
    t.addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + unix_path.size() + 1);
  }

  for (int i = 0; i < sockets; ++i) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      return Result<Target>::Failure(std::string("socket: ") + std::strerror(errno));
    }
    // A refusal leaves the system's size; the sends still work.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes,
                       sizeof(kSendBufferBytes));
    t.fds_.push_back(std::move(fd));
  }
  return Result<Target>(std::move(t));
}

bool Target::Send(int source, ByteView datagram) const {
  const int fd = fds_[static_cast<size_t>(source)].get();
  while (true) {
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
    // A partial count is a failure, and only an interrupted call is repeated.
    if (n >= 0) return static_cast<size_t>(n) == datagram.size();
    if (errno != EINTR) return false;
  }
}

}  // namespace tarvek::loadgen
