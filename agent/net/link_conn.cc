/*
 * Moves bytes over a non-blocking TCP socket, with time limits kept outside the kernel. Each
 * transfer is tried first, and only when the socket has no data or no room does its loop wait in
 * poll, up to the read or write deadline, before trying again. The deadlines and the shutdown flag
 * are atomics that the loops load afresh, so another task can change them while a transfer runs.
 * Shutting the socket down ends the poll, and the next pass finds the flag.
 */
#include "agent/net/link_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/util/logutil/logutil.h"
#include "common/base/format.h"
#include "common/io/tcp_dial.h"
#include "common/util/iputil/iputil.h"

namespace tarvek::agent::net {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             LinkConn::Clock::now().time_since_epoch())
      .count();
}

// Turns a span into a fixed point on the steady clock, so retries within one transfer share a
// single limit: 5000 gives now plus 5,000,000,000 ns.
int64_t DeadlineFromMs(int64_t ms) { return ms <= 0 ? 0 : NowNs() + ms * 1000000; }

// Waits for `events` on fd until the deadline (0: forever); 1 ready, 0 deadline passed, -1 error.
int WaitFd(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int timeout = -1;
    if (deadline_ns != 0) {
      int64_t left = deadline_ns - NowNs();
      if (left <= 0) return 0;
      // Rounded up to whole milliseconds: 1,500,000 ns left waits 2 ms. Rounding down would turn
      // the last fraction into a timeout of 0 and spin until the deadline.
      timeout = static_cast<int>((left + 999999) / 1000000);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return 1;
    if (r == 0) continue;  // re-test the deadline
    // A signal only restarts the loop, which works out the time left again.
    if (errno != EINTR) return -1;
  }
}

std::string AddrText(const sockaddr_storage& ss) {
  const std::optional<iputil::SocketHost> a = iputil::SocketAddressHost(ss);
  if (!a) return "";
  return ss.ss_family == AF_INET6 ? Sprintf("[%s]:%d", a->host, a->port)
                                  : Sprintf("%s:%d", a->host, a->port);
}

}  // namespace

Result<std::shared_ptr<LinkConn>> LinkConn::Dial(const std::string& host, int32_t port,
                                                 int64_t timeout_ms) {
  io::TcpDial dialed = io::DialTcpSocket(host, Sprintf("%d", port), timeout_ms);
  if (!dialed.ok()) {
    const std::string why = !dialed.resolve.empty() ? dialed.resolve
                            : dialed.err != 0       ? std::string(std::strerror(dialed.err))
                                                    : std::string("no address");
    return Result<std::shared_ptr<LinkConn>>::Failure(
        Sprintf("dial tcp %s:%d: %s", host, port, why));
  }
  // Release gives up the dialled descriptor, so from here the LinkConn alone closes it.
  auto conn = std::make_shared<LinkConn>(dialed.fd.Release());
  // Without this option a small frame could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(conn->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return conn;
}

LinkConn::LinkConn(int fd) : fd_(fd) {
  // Read and WriteAll depend on EAGAIN to reach their poll; on a blocking socket recv or send
  // would wait past the deadline.
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

LinkConn::~LinkConn() { ::close(fd_); }

// Returns as soon as some bytes are there, possibly fewer than dst holds. dst must not be empty,
// since a recv of 0 bytes returns 0 and would pass for the end of the stream.
Result<size_t> LinkConn::Read(std::span<uint8_t> dst) {
  using R = Result<size_t>;
  for (;;) {
    if (shutdown_.load()) return R::Failure("use of closed network connection");
    ssize_t n = ::recv(fd_, dst.data(), dst.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // A local Shutdown also makes recv return 0, so the flag is read again to tell it from a
      // close by the peer.
      return R::Failure(shutdown_.load() ? "use of closed network connection"
                                         : std::string(io::kEofText));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return R::Failure(std::strerror(errno));
    int w = WaitFd(fd_, POLLIN, read_deadline_.load());
    if (w == 0) return R::Failure("i/o timeout");
    if (w < 0) return R::Failure(std::strerror(errno));
  }
}

// After a failure part of the data may already have gone out, and the result does not say how
// much, so the stream can end inside a frame.
Result<void> LinkConn::WriteAll(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (shutdown_.load()) {
      return Result<void>::Failure("use of closed network connection");
    }
    // MSG_NOSIGNAL makes a broken connection an EPIPE error; otherwise SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      const size_t offered = data.size() - done;
      done += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < offered) {
        logutil::Printf("KX179", "available=%d, send=%d, remine=%d", static_cast<int64_t>(offered),
                        static_cast<int64_t>(n), static_cast<int64_t>(data.size() - done));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Result<void>::Failure(std::strerror(errno));
    }
    int w = WaitFd(fd_, POLLOUT, write_deadline_.load());
    if (w == 0) {
      return Result<void>::Failure("i/o timeout");
    }
    if (w < 0) {
      return Result<void>::Failure(std::strerror(errno));
    }
  }
  return {};
}

void LinkConn::SetReadDeadline(int64_t ms) { read_deadline_.store(DeadlineFromMs(ms)); }
void LinkConn::SetWriteDeadline(int64_t ms) { write_deadline_.store(DeadlineFromMs(ms)); }

void LinkConn::Shutdown() {
  // The flag is set before the socket is shut, so a transfer woken by it already sees the flag;
  // the exchange lets only the first call through.
  if (!shutdown_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::string LinkConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

std::string LinkConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddrText(ss);
}

}  // namespace tarvek::agent::net
