// UdpSink: a loopback UDP receiver for extension tests.
//
// Binds 127.0.0.1 on a port the kernel picks (Port()). Datagrams are read on demand:
// WaitFor(n) collects until n datagrams have arrived or the bound passes, Drain() takes what is
// already queued without waiting. Every received datagram is kept whole (up to 64 KiB) in arrival
// order. Not thread-safe: one test thread owns a sink. The socket closes with the sink.
#ifndef TARVEK_TESTS_EXTENSION_UDP_SINK_H_
#define TARVEK_TESTS_EXTENSION_UDP_SINK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvek::testing {

class UdpSink {
 public:
  using Datagram = std::vector<uint8_t>;

  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("UdpSink: socket failed");
    int size = 4 << 20;  // room for many queued datagrams before the test reads them
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("UdpSink: bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  int Port() const { return port_; }

  // Receives until `count` datagrams have arrived in total since the last call, or `bound` has
  // passed; returns what arrived (possibly fewer than `count`).
  std::vector<Datagram> WaitFor(size_t count,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(500)) {
    std::vector<Datagram> got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ReadOne(got);
    }
    return got;
  }

  // Takes every datagram already queued, waiting at most `settle` for stragglers after the last.
  std::vector<Datagram> Drain(std::chrono::milliseconds settle = std::chrono::milliseconds(20)) {
    std::vector<Datagram> got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(settle.count())) <= 0) break;
      ReadOne(got);
    }
    return got;
  }

 private:
  void ReadOne(std::vector<Datagram>& out) {
    Datagram buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return;
    buf.resize(static_cast<size_t>(n));
    out.push_back(std::move(buf));
  }

  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvek::testing

#endif  // TARVEK_TESTS_EXTENSION_UDP_SINK_H_
