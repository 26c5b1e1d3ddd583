/*
 * Tests the HTTP lookups behind the availability zone and the decision drawn from it, using a
 * small server on the loopback address. Each test starts a server with a fixed answer, passes its
 * base address to the code under test, then checks the result and, in some tests, the request line
 * the server recorded. Further cases cover a server that never answers, a closed port and
 * malformed addresses.
 */
#include "agent/http/openstack.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace tarvek::agent::http {
namespace {

using ::testing::StartsWith;

// A one-thread HTTP server on 127.0.0.1 with a kernel-chosen port. It answers every request with
// the configured status and body, or, when silent, reads the request and never answers.
class LoopbackServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reports. The socket
  // already listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  LoopbackServer(int status, std::string body, bool silent = false)
      : status_(status), body_(std::move(body)), silent_(silent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listen failed";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: set the stop flag, wake a silent handler that waits on it, join the thread,
  // and only then close the listening socket the thread polls.
  ~LoopbackServer() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time. The 20 ms poll limit brings the loop back to the stop flag
  // even when no client connects.
  void Serve() {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (stop_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      ::close(fd);
    }
  }

  // Reads up to the blank line that ends the headers, searching the collected text so that an end
  // mark split over two reads is still found. Only the request line is kept.
  void Handle(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    MutexLock lock(mu_);
    requests_.push_back(request.substr(0, request.find("\r\n")));
    // Keeps the connection open without a reply until the server is destroyed. Waiting releases
    // the mutex, so requests() and the destructor can still take it.
    if (silent_) {
      while (!stop_) cv_.Wait(lock);
      return;
    }
    // The request is recorded before the reply is written, so a test that has received its answer
    // will find the request in requests(). The write itself needs no lock.
    lock.Unlock();
    const std::string response = "HTTP/1.1 " + std::to_string(status_) +
                                 " X\r\nContent-Length: " + std::to_string(body_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(fd, response.data(), response.size());
  }

  const int status_;
  const std::string body_;
  const bool silent_;
  int listen_fd_ = -1;
  int port_ = 0;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(OpenstackConcurrentTest, GivesAvailabilityZone) {
  LoopbackServer server(200, "kr-central-1a");
  const Result<std::string> zone = GetAvailabilityZone(server.base());
  EXPECT_TRUE(zone.ok()) << zone.error();
  EXPECT_EQ(zone.value(), "kr-central-1a");
  EXPECT_EQ(server.requests(),
            std::vector<std::string>{"GET /latest/meta-data/placement/availability-zone HTTP/1.1"});
}

// A 404 still counts as success: the caller gets the body and no error.
TEST(OpenstackConcurrentTest, BodyWhateverTheStatus) {
  LoopbackServer server(404, "not here");
  const Result<std::string> r = GetStringContents(server.base() + "/x?y=1");
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "not here");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /x?y=1 HTTP/1.1"});
}

// The cases fit a case-sensitive match on the start "kr-central-1": a trailing zone letter is
// accepted, while "kr-central-2a", the shorter "kr-central" and an empty body are not.
TEST(OpenstackConcurrentTest, DecidesIsKIC) {
  const struct {
    const char* zone;
    bool want;
  } cases[] = {
      {"kr-central-1", true}, {"kr-central-1b", true}, {"kr-central-2a", false},
      {"kr-central", false},  {"KR-CENTRAL-1", false}, {"", false},
  };
  for (const auto& c : cases) {
    LoopbackServer server(200, c.zone);
    EXPECT_EQ(IsKIC(server.base()), c.want) << c.zone;
  }
}

TEST(OpenstackConcurrentTest, SilentServerTimesOutAfterAboutOneSecond) {
  // This zone would give true if it were ever delivered, so the false result below can only come
  // from the missing answer.
  LoopbackServer server(200, "kr-central-1a", /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsKIC(server.base()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited instead of failing at once; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST(OpenstackTest, UnreachableAndMalformedAddresses) {
  // A port that nothing listens on: bind, note the port, close.
  int port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/z";
  const Result<std::string> refused = GetStringContents(url);
  // Failures carry the address exactly as passed in, in quotes after Get, even when it has no
  // scheme or an unsupported one.
  EXPECT_THAT(refused.error(), StartsWith("Get \"" + url + "\": "));
  EXPECT_EQ(refused.partial(), "");

  EXPECT_THAT(GetStringContents("127.0.0.1/z").error(), StartsWith("Get \"127.0.0.1/z\": "));
  EXPECT_THAT(GetStringContents("gopher://127.0.0.1/z").error(),
              StartsWith("Get \"gopher://127.0.0.1/z\": "));
}

}  // namespace
}  // namespace tarvek::agent::http
