/*
 * Resolves the name, then walks the addresses with a fresh non-blocking socket each time until one
 * connects. One deadline, fixed before the lookup, is shared by every wait, so a slow address
 * leaves less time for the next.
 */
#include "common/io/tcp_dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace tarvek::io {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is writable; false when the deadline passed first (errno ETIMEDOUT) or the
// wait failed (errno set).
bool WaitWritable(int fd, const Clock::time_point* deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != nullptr) {
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; cut to 0 it would count as expired
      // too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    // A poll timeout (0) and an interrupted wait both loop, so the clock decides whether time is
    // up.
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

TcpDial DialTcpSocket(const std::string& host, const std::string& service, int64_t timeout_ms) {
  TcpDial out;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const Clock::time_point* limit = timeout_ms > 0 ? &deadline : nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.resolve = ::gai_strerror(rc);
    return out;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      out.err = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !WaitWritable(fd.get(), limit)) {
        // Saved before fd closes at the end of this pass, since closing may change errno.
        out.err = errno;
        continue;
      }
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) {
        out.err = so_error;
        continue;
      }
    }
    out.fd = std::move(fd);
    // Clears the error an earlier address may have left.
    out.err = 0;
    return out;
  }
  return out;
}

}  // namespace tarvek::io
