#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/intake/udp_receiver.h"
#include "tests/agent/intake/receiver_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::FrozenClock;
using testing::HoldLoopbackUdpPort;
using testing::ReceiverFixture;
using testing::Text;
using testing::UdpClient;
using testing::WaitUntil;

// Three readers and a worker under traffic from four senders while text commands go out: every
// datagram of a sender reaches the worker in the order it was sent. The hand-over of 4 places
// keeps a reader waiting while datagrams pile up, so reads take batches of several datagrams.
TEST(ReceiverConcurrentTest, ReadersAndWorkerKeepEachSendersOrder) {
  for (const bool queue_mode : {false, true}) {
    SCOPED_TRACE(queue_mode ? "queue" : "channel");
    ReceiverFixture f([queue_mode](config::Config& c) {
      c.QueueUdpEnabled = queue_mode;
      c.QueueUdpSize = 4;
      c.QueueUdpOverflowedSize = 100000;
    });
    Receiver& r = f.Start();
    ASSERT_TRUE(f.WaitBound());
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    std::atomic<bool> done{false};
    std::thread commands([&] {
      while (!done) {
        r.SendUdpSession(40, 0, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&f, s] {
        UdpClient c;
        for (int i = 0; i < kEach; ++i) {
          c.SendTo(f.Port(), std::to_string(s) + ":" + std::to_string(i));
          // Paced so that the kernel's receive buffer does not drop.
          if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    for (std::thread& t : senders) t.join();
    const auto total = [&] { return f.Main().size() + f.TxEnd().size(); };
    EXPECT_TRUE(WaitUntil([&] { return total() == kSenders * kEach; }, 10000));
    done = true;
    commands.join();
    // Per sender, the main path and the end path each see increasing numbers.
    for (const auto& list : {f.Main(), f.TxEnd()}) {
      std::map<std::string, int> last;
      for (const Datagram& d : list) {
        const std::string text = Text(d);
        const std::string sender = text.substr(0, text.find(':'));
        const int n = std::stoi(text.substr(text.find(':') + 1));
        const auto it = last.find(sender);
        if (it != last.end()) {
          EXPECT_LT(it->second, n) << text;
        }
        last[sender] = n;
      }
    }
    EXPECT_EQ(r.UdpClientCount(), kSenders);
  }
}

// Readers that start before the socket is bound wait for it with the default poll of 1,000 ms on
// a clock that never lets a wait run out: only the keeper's bind wakes them. A burst sent the
// moment the socket is bound reaches the worker whole, each sender's datagrams in order.
TEST(ReceiverConcurrentTest, BurstRightAfterTheBindIsReadByReadersWokenByIt) {
  constexpr size_t kReaders = 3;
  FrozenClock clock;
  ReceiverFixture f([](config::Config& c) { c.QueueUdpReadThreadCount = kReaders; });
  f.clock = &clock;
  f.poll_ms = 1000;
  f.HoldLine("KX632");  // the keeper, just before it binds
  Receiver& r = f.Start();
  EXPECT_TRUE(WaitUntil([&] { return clock.Waiters(1000) == kReaders; }));
  f.HoldLine("");
  ASSERT_TRUE(f.WaitBound());
  UdpClient a;
  UdpClient b;
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? a : b).SendTo(f.Port(), std::to_string(i)));
  }
  EXPECT_TRUE(WaitUntil([&] { return f.Main().size() == kBurst; }));
  std::map<std::string, int> last;
  for (const Datagram& d : f.Main()) {
    const int n = std::stoi(Text(d));
    const auto it = last.find(d.sender.text);
    if (it != last.end()) {
      EXPECT_EQ(it->second + 2, n) << d.sender.text;
    }
    last[d.sender.text] = n;
  }
  EXPECT_EQ(r.KernelDrops(), 0u);
}

// Readers (and a unix StartUdp) that wait for a socket that cannot be bound, on a clock that
// never lets a wait run out: Stop wakes and joins them all.
TEST(ReceiverConcurrentTest, StopEndsReadersWaitingForAnUnboundSocket) {
  struct Case {
    const char* name;
    bool unix_socket;
    size_t waiters;  // readers, and a unix StartUdp
  };
  for (const Case& c : {Case{"udp port taken", false, 3}, Case{"unix path taken", true, 2}}) {
    SCOPED_TRACE(c.name);
    int port = 0;
    const int holder = HoldLoopbackUdpPort(port);
    ASSERT_GE(holder, 0);

    FrozenClock clock;
    ReceiverFixture f([&](config::Config& conf) {
      conf.NetUdpPort = port;
      conf.QueueUdpReadThreadCount = 3;
      conf.UnixSocketEnabled = c.unix_socket;
      conf.UnixSocket = "t.sock";
    });
    f.clock = &clock;
    f.poll_ms = 1000;
    std::ofstream(f.home() / "t.sock") << "not a socket";
    std::thread start([&] { f.Start(); });  // unix: returns once bound, or at Stop
    ASSERT_TRUE(WaitUntil([&] { return f.Logged(c.unix_socket ? "KX884" : "KX634"); }));
    EXPECT_TRUE(WaitUntil([&] { return clock.Waiters(1000) == c.waiters; }));
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      f.receiver().Stop();
      stopped = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
    clock.Advance(3'600'000);  // ends every wait, so that a failure above does not hang
    stop.join();
    start.join();
    EXPECT_EQ(f.Main().size(), 0u);
    ::close(holder);
  }
}

}  // namespace
}  // namespace tarvek::agent::intake
