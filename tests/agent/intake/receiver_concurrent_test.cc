#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/intake/udp_receiver.h"
#include "tests/agent/intake/receiver_fixture.h"

namespace tarvek::agent::intake {
namespace {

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

}  // namespace
}  // namespace tarvek::agent::intake
