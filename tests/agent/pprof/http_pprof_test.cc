#include "agent/pprof/http_pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/pprof/cpu_profiler.h"
#include "common/base/format.h"
#include "tests/agent/pprof/pprof_test_util.h"

namespace tarvek::agent::pprof {
namespace {

using pprof_test::HttpGet;
using pprof_test::HttpRequest;
using pprof_test::WaitUntil;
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
  void Start(dateutil::Clock* clock) {
    server_ = std::make_unique<PProfHttpServer>(clock);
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
