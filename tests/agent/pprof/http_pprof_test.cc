#include "agent/pprof/http/http_pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/pprof/cpu_profiler.h"
#include "common/base/format.h"
#include "tests/agent/pprof/pprof_test_util.h"

namespace tarvek::agent::pprof {
namespace {

using pprof_test::Connect;
using pprof_test::HttpGet;
using pprof_test::HttpRequest;
using pprof_test::OpenDescriptors;
using pprof_test::ReadAnswer;
using pprof_test::WaitUntil;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(PprofAddressTest, ParseListenAddress) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"localhost:6600", true, "localhost", 6600},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {":6600", true, "", 6600},
      {"[::1]:6601", true, "::1", 6601},
      {"localhost", false, "", 0},
      {"::1:6600", false, "", 0},
      {"[::1]6600", false, "", 0},
      {"localhost:65536", false, "", 0},
      {"localhost:-1", false, "", 0},
      {"localhost:http", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<ListenAddress> got = ParseListenAddress(c.address);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (got.ok()) {
      EXPECT_EQ(got.value().host, c.host);
      EXPECT_EQ(got.value().port, c.port);
    } else {
      EXPECT_THAT(got.error(), HasSubstr(c.address));
    }
  }
}

TEST(PprofAddressTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "localhost.example",
                           "::ffff:10.0.0.1", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// A server on 127.0.0.1 and a free port, serving from its own thread.
class PprofHttpConcurrentTest : public ::testing::Test {
 protected:
  void Start(dateutil::Clock* clock, PProfHttpServer::Limits limits = {}) {
    server_ = std::make_unique<PProfHttpServer>(clock, limits);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe("127.0.0.1:0"); });
    ASSERT_TRUE(WaitUntil([this] { return server_->Port() != 0; }));
    port_ = server_->Port();
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_EQ(server_->Close(), "");
    thread_.join();
    EXPECT_EQ(result_, PProfHttpServer::kServerClosed);
    EXPECT_EQ(HttpGet(port_, "/debug/pprof/").status, 0);  // no longer listening
  }

  dateutil::ManualClock manual_clock_;
  std::unique_ptr<PProfHttpServer> server_;
  std::thread thread_;
  std::string result_;
  int port_ = 0;
};

TEST_F(PprofHttpConcurrentTest, Pages) {
  Start(&manual_clock_);

  auto index = HttpGet(port_, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("<a href='threads'>threads</a>"));
  EXPECT_THAT(index.body, HasSubstr("<a href='profile'>profile</a>"));

  auto threads = HttpGet(port_, "/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, StartsWith("threads profile: total "));
  EXPECT_THAT(threads.body, HasSubstr(" pprof-http\n"));  // the named worker answering

  auto cmdline = HttpGet(port_, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_THAT(cmdline.body, HasSubstr("tarvek_agent_test"));
  EXPECT_NE(cmdline.body.back(), '\0');

  for (const char* target :
       {"/debug/pprof/nosuch", "/debug/pprof/{category}", "/debug/pprof/heap"}) {
    SCOPED_TRACE(target);
    auto unknown = HttpGet(port_, target);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Unknown profile\n");
  }
  EXPECT_EQ(HttpGet(port_, "/debug/pprof/trace").status, 501);

  // Symbols: addresses in shared objects by name, demangled; unknown and malformed words skipped.
  const auto addr = [](auto* fn) {
    return Sprintf("%#x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fn)));
  };
  void (*terminate)() noexcept = &std::terminate;
  const std::string words = addr(terminate) + "+0x1+junk+" + addr(&::getpid);
  EXPECT_EQ(HttpGet(port_, "/debug/pprof/symbol").body, "num_symbols: 1\n");
  for (const auto& answer : {HttpGet(port_, "/debug/pprof/symbol?" + words),
                             HttpRequest(port_, "POST", "/debug/pprof/symbol", words)}) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.body,
                StartsWith("num_symbols: 1\n" + addr(terminate) + " std::terminate()\n"));
    EXPECT_THAT(answer.body, HasSubstr(addr(&::getpid) + " "));
    EXPECT_THAT(answer.body, HasSubstr("getpid\n"));
    EXPECT_THAT(answer.body, Not(HasSubstr("0x1 ")));
  }
}

TEST_F(PprofHttpConcurrentTest, CpuProfileAndTheProfilerInUse) {
  Start(&manual_clock_);  // the period passes at once

  auto profile = HttpGet(port_, "/debug/pprof/profile?seconds=2");
  EXPECT_EQ(profile.status, 200);
  EXPECT_GT(profile.body.size(), 0u);
  EXPECT_FALSE(CpuProfileRunning());

  const std::string path =
      (std::filesystem::temp_directory_path() / ("pprof-busy-" + std::to_string(::getpid())))
          .string();
  ASSERT_TRUE(StartCpuProfile(path).ok());
  EXPECT_EQ(StartCpuProfile(path).error(), "cpu profiling already in use");
  auto busy = HttpGet(port_, "/debug/pprof/profile");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  EXPECT_TRUE(CpuProfileRunning());  // the page did not stop a profile it did not start
  StopCpuProfile();
  std::filesystem::remove(path);
}

TEST_F(PprofHttpConcurrentTest, CloseEndsAProfilePeriod) {
  pprof_test::FrozenClock frozen(0);  // a 30 s period never passes by itself
  Start(&frozen);
  pprof_test::HttpAnswer answer;
  std::thread client([&] { answer = HttpGet(port_, "/debug/pprof/profile"); });
  ASSERT_TRUE(WaitUntil([] { return CpuProfileRunning(); }));
  EXPECT_EQ(server_->Close(), "");  // returns once the page has answered
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(CpuProfileRunning());
}

// Client sockets, closed when the test leaves (before the server is closed).
struct Sockets {
  ~Sockets() {
    for (const int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the server has closed its end of `fd` (end of stream or reset), without waiting.
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr char kSymbolPost[] = "POST /debug/pprof/symbol HTTP/1.1\r\nHost: 127.0.0.1\r\n";

TEST_F(PprofHttpConcurrentTest, BodyLimitInEveryTransferEncoding) {
  Start(&manual_clock_, {.max_body = 1024});
  struct Case {
    bool chunked;
    size_t size;
    int status;
  };
  for (const Case& c : {Case{true, 1024, 200}, Case{true, 1025, 413}, Case{false, 1024, 200},
                        Case{false, 1025, 413}}) {
    SCOPED_TRACE(Sprintf("chunked %v, %v bytes", c.chunked, static_cast<int64_t>(c.size)));
    const std::string body(c.size, '+');  // empty address words: no symbol lines
    std::string request = kSymbolPost;
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 100) {
        const std::string piece = body.substr(at, 100);
        request += Sprintf("%x\r\n", static_cast<int64_t>(piece.size())) + piece + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    const auto answer = ReadAnswer(fd);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, "num_symbols: 1\n");
    }
  }
}

// A client that sends a body without end, in each framing: the server stops reading it soon
// after the limit, so that it never holds more than that of it.
TEST_F(PprofHttpConcurrentTest, EndlessBodiesAreCutShort) {
  Start(&manual_clock_);
  constexpr size_t kOffered = 64 << 20;
  const std::string piece(64 * 1024, '+');
  const std::string chunk = Sprintf("%x\r\n", static_cast<int64_t>(piece.size())) + piece + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const std::string& unit;
  };
  const Case cases[] = {
      {"chunked", std::string(kSymbolPost) + "Transfer-Encoding: chunked\r\n\r\n", chunk},
      {"declared length",
       std::string(kSymbolPost) + "Content-Length: " + std::to_string(kOffered) + "\r\n\r\n",
       piece},
      {"until the end of the stream", std::string(kSymbolPost) + "\r\n", piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const timeval send_timeout{2, 0};  // a server that stops reading without closing
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout), 0);
    size_t sent = 0;
    if (SendAll(fd, c.head)) {
      while (sent < kOffered && SendAll(fd, c.unit)) sent += c.unit.size();
    }
    // What the loopback buffers took in besides: a few MiB.
    EXPECT_LT(sent, size_t{16} << 20);
    EXPECT_THAT(ReadAnswer(fd).status, AnyOf(0, 400, 413));
  }
  EXPECT_EQ(HttpGet(port_, "/debug/pprof/cmdline").status, 200);
}

// Two clients trickle header lines a byte at a time: a request made meanwhile is answered at
// once, and the tricklers are closed when their time is up.
TEST_F(PprofHttpConcurrentTest, TrickledHeadersHoldNoOneUp) {
  constexpr int64_t kTimeoutMs = 1000;
  Start(&manual_clock_, {.request_timeout_ms = kTimeoutMs});
  // The library sets up its table of methods at the first request line it reads, behind a guard
  // that the race detector cannot see in the library's own code: one request comes first, so
  // that the table is not first built while another request is read.
  ASSERT_EQ(HttpGet(port_, "/debug/pprof/cmdline").status, 200);
  constexpr double kTrickleSeconds = 4;
  std::atomic<int> trickling{0};
  std::vector<double> closed_after(2, -1);
  std::vector<std::thread> tricklers;
  for (double& closed : closed_after) {
    tricklers.emplace_back([this, &trickling, &closed] {
      const int fd = Connect(port_);
      if (fd < 0) return;
      const auto start = std::chrono::steady_clock::now();
      bool sent = SendAll(fd, "GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      trickling.fetch_add(1);
      while (sent && !ClosedByServer(fd) && SecondsSince(start) < kTrickleSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sent = SendAll(fd, "X");
      }
      if (SecondsSince(start) < kTrickleSeconds) closed = SecondsSince(start);
      ::close(fd);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return trickling.load() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(port_, "/debug/pprof/").status, 200);
  EXPECT_LT(SecondsSince(asked), kTimeoutMs / 1000.0);
  for (std::thread& t : tricklers) t.join();
  for (const double closed : closed_after) {
    EXPECT_GE(closed, 0) << "the server kept a trickling connection";
    EXPECT_LT(closed, 2 * kTimeoutMs / 1000.0);
  }
}

// Idle connections beyond the few served at once are closed at once; those served are closed
// when their time is up. The server never holds more descriptors than it serves connections,
// and it answers again afterwards. The time a served connection is given is long enough that
// none is up before the descriptors are counted, even on a slow sanitizer build: a worker that
// closes one and takes the next while /proc/self/fd is read would make the count a blur.
TEST_F(PprofHttpConcurrentTest, IdleConnectionsAreBounded) {
  const PProfHttpServer::Limits limits{.request_timeout_ms = 2000, .max_connections = 8};
  constexpr int kIdle = 50;
  Start(&manual_clock_, limits);
  // Once the server has answered, its threads are running. A sanitizer runtime opens a pipe for
  // a moment now and then as threads start, so the count taken is the least of several.
  ASSERT_EQ(HttpGet(port_, "/debug/pprof/cmdline").status, 200);
  int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    before = std::min(before, OpenDescriptors());
  }
  Sockets idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.fds.push_back(Connect(port_));
    ASSERT_GE(idle.fds.back(), 0);
  }
  const auto closed = [&] {
    int n = 0;
    for (const int fd : idle.fds) n += ClosedByServer(fd) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return closed() >= kIdle - limits.max_connections; }))
      << closed() << " of " << kIdle << " closed";
  // The server's share: the connections it serves, and one it may just have accepted.
  EXPECT_LE(OpenDescriptors() - before - kIdle, limits.max_connections + 1);
  ASSERT_TRUE(WaitUntil([&] { return closed() == kIdle; }));
  EXPECT_EQ(HttpGet(port_, "/debug/pprof/").status, 200);
  // The clients' ends only, once the server has closed the last one it answered. Fewer is no
  // fault of the server: a descriptor the sanitizer runtime held open through the whole first
  // count (a loaded machine) makes `before` too high.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() - before <= kIdle; }))
      << OpenDescriptors() - before << " open beyond those before";
}

TEST(PprofHttpServerTest, FailuresToServe) {
  dateutil::ManualClock clock;
  PProfHttpServer closed(&clock);
  EXPECT_EQ(closed.Close(), "");
  EXPECT_EQ(closed.ListenAndServe("127.0.0.1:0"), PProfHttpServer::kServerClosed);
  EXPECT_EQ(closed.Port(), 0);

  PProfHttpServer bad(&clock);
  EXPECT_THAT(bad.ListenAndServe("nohostport"), HasSubstr("missing port in address"));
  EXPECT_THAT(bad.ListenAndServe("127.0.0.1:99999"), HasSubstr("invalid port"));
}

TEST_F(PprofHttpConcurrentTest, AddressInUse) {
  Start(&manual_clock_);
  PProfHttpServer second(&manual_clock_);
  EXPECT_THAT(second.ListenAndServe("127.0.0.1:" + std::to_string(port_)), HasSubstr("bind"));
}

}  // namespace
}  // namespace tarvek::agent::pprof
