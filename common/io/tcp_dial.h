// DialTcpSocket: a TCP connection to a host name and service, within a time limit.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/unique_fd.h"

namespace tarvek::io {

// What a dial gives: the connected socket, or why there is none.
struct TcpDial {
  UniqueFd fd;          // the connected socket (non-blocking, close-on-exec); empty on failure
  std::string resolve;  // the resolver's text when the name did not resolve
  int err = 0;          // else the errno of the last address tried; ETIMEDOUT when time ran out
  bool ok() const { return fd.get() >= 0; }
};

// Resolves host:service and tries each address in turn until one connects, all within
// timeout_ms (0 or less: no limit). A name with no addresses fails with neither text nor errno.
TcpDial DialTcpSocket(const std::string& host, const std::string& service, int64_t timeout_ms);

}  // namespace tarvek::io
