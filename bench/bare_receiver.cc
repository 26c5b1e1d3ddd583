// The bare datagram receiver that the end-to-end benchmark (bench/agent_e2e.js) runs beside the
// agent: one thread reading a loopback UDP socket in recvmmsg batches of 64 and counting what it
// gets, nothing else. What the agent costs per request is measured against what this costs for
// the same datagrams at the same rate.
//
//   bare_receiver [--rcvbuf BYTES]
//
// Prints {"port":N} once bound (127.0.0.1, a free port). Every line read on standard input is
// answered with {"datagrams":D,"bytes":B,"drops":K} (K: datagrams the kernel dropped because the
// receive buffer was full, from SO_RXQ_OVFL); the end of standard input ends the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr int kBatch = 64;
constexpr size_t kBufferBytes = 65536;

struct Counts {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> drops{0};
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bare_receiver: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void ReadLoop(int fd, Counts& counts) {
  static std::array<std::array<char, kBufferBytes>, kBatch> buffers;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  // Room for the drop counter's control message of each datagram.
  std::array<std::array<char, CMSG_SPACE(sizeof(uint32_t))>, kBatch> control{};
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), kBufferBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("recvmmsg");
    }
    uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      bytes += msgs[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
          counts.drops.store(dropped, std::memory_order_relaxed);  // a running total
        }
      }
    }
    counts.datagrams.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rcvbuf = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rcvbuf" && i + 1 < argc) {
      rcvbuf = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bare_receiver [--rcvbuf BYTES]\n");
      return 2;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) Fail("bind");
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail("getsockname");
  std::printf("{\"port\":%d}\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  static Counts counts;
  std::thread(ReadLoop, fd, std::ref(counts)).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("{\"datagrams\":%llu,\"bytes\":%llu,\"drops\":%llu}\n",
                static_cast<unsigned long long>(counts.datagrams.load()),
                static_cast<unsigned long long>(counts.bytes.load()),
                static_cast<unsigned long long>(counts.drops.load()));
    std::fflush(stdout);
  }
  return 0;
}
