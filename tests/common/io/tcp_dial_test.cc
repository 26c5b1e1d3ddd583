/*
 * Dials real loopback ports with DialTcpSocket: success must give a non-blocking, close-on-exec
 * descriptor, and a failure must show in either the errno value or the resolve text.
 */
#include "common/io/tcp_dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tarvek::io {
namespace {

// A loopback listener on a port of the system's choosing.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  // A constructor can't return a failure, so a failed call leaves port at 0, which the tests
  // assert against. Binding to port 0 lets the system pick one, and getsockname reads it back.
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
};

TEST(TcpDialTest, ConnectsNonBlockingAndCloseOnExec) {
  Listener l;
  ASSERT_GT(l.port, 0);
  TcpDial d = DialTcpSocket("localhost", std::to_string(l.port), 2000);
  ASSERT_TRUE(d.ok()) << d.resolve << " " << d.err;
  EXPECT_TRUE(::fcntl(d.fd.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(d.fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(d.err, 0);
}

TEST(TcpDialTest, FailuresSayWhy) {
  int closed_port = 0;
  {
    // Its scope ends before the dial, so the port number is known but nothing listens there.
    Listener l;
    closed_port = l.port;
  }
  ASSERT_GT(closed_port, 0);
  TcpDial refused = DialTcpSocket("127.0.0.1", std::to_string(closed_port), 2000);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.err, ECONNREFUSED);
  EXPECT_TRUE(refused.resolve.empty());

  TcpDial unknown = DialTcpSocket("127.0.0.1", "no-such-service-name", 2000);
  EXPECT_FALSE(unknown.ok());
  EXPECT_FALSE(unknown.resolve.empty());
}

}  // namespace
}  // namespace tarvek::io
