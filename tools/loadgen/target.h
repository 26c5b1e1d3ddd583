// Target: the agent's datagram socket as loadgen sees it, and the source sockets it sends from.
//
// UDP: one unbound IPv4 or IPv6 datagram socket per source (the kernel gives each its own port at
// the first send), sending with sendto to the resolved address, as the PHP side does. Unix: one
// unbound unix datagram socket per source, sending to the path; a full receiver queue makes the
// send wait.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/base/bytes.h"
#include "common/base/result.h"
#include "common/base/unique_fd.h"

namespace tarvek::loadgen {

class Target {
 public:
  Target() = default;

  // `udp` is "host:port" or "[v6 address]:port"; otherwise `unix_path` is used.
  static Result<Target> Open(const std::string& udp, const std::string& unix_path, int sockets);

  // Sends one datagram from source `source`; false on a send error (errno kept).
  bool Send(int source, ByteView datagram) const;
  int sources() const { return static_cast<int>(fds_.size()); }

 private:
  sockaddr_storage addr_{};
  socklen_t addr_len_ = 0;
  std::vector<UniqueFd> fds_;
};

}  // namespace tarvek::loadgen
