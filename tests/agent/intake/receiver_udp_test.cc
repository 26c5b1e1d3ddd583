#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/intake/datagram_channel.h"
#include "agent/intake/udp_receiver.h"
#include "tests/agent/intake/dispatch_fixture.h"
#include "tests/agent/intake/receiver_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::FrozenClock;
using testing::HoldLoopbackUdpPort;
using testing::ReceiverFixture;
using testing::Text;
using testing::UdpClient;
using testing::WaitUntil;

// The worker holds the first datagram and the hand-over has one place, so the readers wait
// while the burst piles up in the socket and is then read several batches at a time.
TEST(ReceiverUdpTest, BurstOfSeveralBatchesReachesTheWorkerInOrderWithItsSenders) {
  ReceiverFixture f([](config::Config& c) { c.QueueUdpSize = 1; });
  f.Hold(true);
  f.Start();
  ASSERT_TRUE(f.WaitBound());
  UdpClient a;
  UdpClient b;
  constexpr int kBurst = 3 * kUdpReadBatch + 5;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE((i % 3 == 2 ? b : a).SendTo(f.Port(), "d" + std::to_string(i)));
  }
  ASSERT_TRUE(b.SendTo(f.Port(), ""));  // an empty datagram is handed over too
  f.Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == kBurst + 1; }));
  const std::vector<Datagram> got = f.Main();
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(got[i]), "d" + std::to_string(i));
    EXPECT_EQ(got[i].sender.kind, SenderKind::kLoopback);
    EXPECT_EQ(got[i].sender.text, "127.0.0.1:" + std::to_string((i % 3 == 2 ? b : a).port()));
  }
  EXPECT_TRUE(got[kBurst].data.empty());
  EXPECT_EQ(got[kBurst].sender.text, "127.0.0.1:" + std::to_string(b.port()));
  EXPECT_EQ(f.receiver().UdpClientCount(), 2);  // one per source port, however many datagrams
  EXPECT_TRUE(f.Logged("KX635"));
}

TEST(ReceiverUdpTest, TextCommandsReachEveryClientInListOrder) {
  EXPECT_EQ(CommandText(40, 0, {}), "40,0,");
  const std::vector<int64_t> numbers = {12, 345};
  EXPECT_EQ(CommandText(0, 0, numbers), "0,0,12 345 ");
  const std::vector<int64_t> negative = {-3, INT64_MIN};
  EXPECT_EQ(CommandText(-1, -2, negative), "-1,-2,-3 -9223372036854775808 ");

  ReceiverFixture f;
  Receiver& r = f.Start();
  ASSERT_TRUE(f.WaitBound());
  r.SendUdpSession(40, 0, {});
  EXPECT_TRUE(f.Logged("KX637"));

  UdpClient a;
  UdpClient b;
  ASSERT_TRUE(a.SendTo(f.Port(), "x"));
  ASSERT_TRUE(b.SendTo(f.Port(), "y"));
  ASSERT_TRUE(WaitUntil([&] { return r.UdpClientCount() == 2; }));
  r.SendSession(40, 0, {});
  r.SendUdpSession(0, 0, numbers);
  for (const UdpClient* c : {&a, &b}) {
    EXPECT_EQ(c->Receive(), "40,0,");
    EXPECT_EQ(c->Receive(), "0,0,12 345 ");
  }
}

// Commands reach the known clients; Stop ends the readers and workers.
TEST(ReceiverUdpTest, CommandsReachTheClientsAndStopEndsTheTasks) {
  ReceiverFixture f;
  Receiver& r = f.Start();
  ASSERT_TRUE(f.WaitBound());
  UdpClient a;
  ASSERT_TRUE(a.SendTo(f.Port(), "x"));
  ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == 1; }));

  EXPECT_EQ(r.UdpClientCount(), 1);
  EXPECT_EQ(r.UnixClientCount(), 0);
  r.SendSession(40, 0, {});
  EXPECT_EQ(a.Receive(), "40,0,");

  r.Stop();
  ASSERT_TRUE(a.SendTo(f.Port(), "y"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.Main().size(), 1u) << "no reader after Stop";
}

// The readers wait for datagrams without a timeout: a socket taken out of the session wakes
// them (it is shut down for reading), so they read the one the keeper binds next.
TEST(ReceiverUdpTest, ReadersWaitingOnAClosedSocketReadTheNextOne) {
  ReceiverFixture f;
  Receiver& r = f.Start();
  ASSERT_TRUE(f.WaitBound());
  const int first = f.Port();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the readers wait on it
  r.GetUdpSession().Close();
  ASSERT_TRUE(WaitUntil([&] { return f.Port() != 0 && f.Port() != first; }));
  UdpClient a;
  ASSERT_TRUE(a.SendTo(f.Port(), "x"));
  ASSERT_TRUE(WaitUntil([&] { return f.Main().size() == 1; }));
}

// The totals of each "KX623" line: since start, since the line before.
std::vector<std::pair<uint64_t, uint64_t>> DropLines(const ReceiverFixture& f) {
  static const std::regex kLine(
      R"(Datagrams dropped by the kernel \(receive buffer full\): (\d+) since start, (\d+) since )"
      R"(the last report; raise net_udp_read_bytes)");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const std::string& text : f.Texts("KX623")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, kLine)) << text;
    if (m.size() == 3) out.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
  }
  return out;
}

// Twice, the worker holds a datagram and the hand-over has one place, so the readers stop
// reading and the socket's small buffer overflows; the datagrams read once the worker goes on
// carry the kernel's drop counter. The first increase is logged at once, the second only once
// the log interval has passed.
TEST(ReceiverUdpTest, KernelDropsAreCountedAndLoggedOncePerInterval) {
  FrozenClock clock;
  ReceiverFixture f([](config::Config& c) {
    c.QueueUdpSize = 1;
    c.NetUdpReadBytes = 4096;
    c.LogInterval = 10;
  });
  f.clock = &clock;
  Receiver& r = f.Start();
  ASSERT_TRUE(f.WaitBound());
  UdpClient c;
  const std::string payload(512, 'x');
  uint64_t sent = 0;
  // Sends until the counter passes `above`; only datagrams queued after a drop tell of it.
  const auto send_until_counted = [&](uint64_t above) {
    return WaitUntil([&] {
      sent += c.SendTo(f.Port(), "tail") ? 1 : 0;
      return r.KernelDrops() > above;
    });
  };
  std::vector<uint64_t> totals;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.Hold(true);
    for (int i = 0; i < 200; ++i) sent += c.SendTo(f.Port(), payload) ? 1 : 0;
    f.Hold(false);
    ASSERT_TRUE(send_until_counted(totals.empty() ? 0 : totals.back()));
    totals.push_back(r.KernelDrops());
    // Never more than were lost: sent and not (yet) handed over.
    EXPECT_LE(r.KernelDrops(), sent - f.Main().size());
  }
  std::vector<std::pair<uint64_t, uint64_t>> lines = DropLines(f);
  ASSERT_EQ(lines.size(), 1u) << "the second increase waits for the interval";
  EXPECT_GT(lines[0].first, 0u);
  EXPECT_LE(lines[0].first, totals[0]);
  EXPECT_EQ(lines[0].second, lines[0].first);

  clock.Advance(10'000);
  ASSERT_TRUE(WaitUntil([&] {
    c.SendTo(f.Port(), "tail");  // the next read logs what is pending
    return DropLines(f).size() == 2;
  }));
  lines = DropLines(f);
  EXPECT_GE(lines[1].first, totals[1]);
  EXPECT_LE(lines[1].first, r.KernelDrops());
  EXPECT_EQ(lines[1].second, lines[1].first - lines[0].first);
}

// A datagram of a start and an end of `txid`.
Bytes StartEnd(int64_t txid) {
  return testing::Concat({testing::TxPacket(1, txid), testing::TxPacket(255, txid)});
}

TEST(ReceiverUdpTest, QueueModeDisplacedDatagramsApplyOnlyTheirEnds) {
  testing::DispatchFixture d;
  ReceiverFixture f([](config::Config& c) {
    c.QueueUdpEnabled = true;
    c.QueueUdpSize = 1;
    c.QueueUdpOverflowedSize = 4;
  });
  std::atomic<bool> release{false};
  std::atomic<int> main_cycles{0};
  std::atomic<int> end_cycles{0};
  f.process = [&](const Datagram& datagram) {
    ++main_cycles;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    d.dispatcher().Process(datagram);
  };
  f.process_tx_end = [&](const Datagram& datagram) {
    d.dispatcher().ProcessTxEnd(datagram);
    ++end_cycles;
  };
  f.Start();
  ASSERT_TRUE(f.WaitBound());
  UdpClient c;
  const auto send = [&](int64_t txid) {
    const Bytes b = StartEnd(txid);
    ASSERT_TRUE(c.SendTo(f.Port(), std::string(b.begin(), b.end())));
  };
  send(1);
  ASSERT_TRUE(WaitUntil([&] { return main_cycles == 1; }));  // the worker holds datagram 1
  for (int64_t txid = 2; txid <= 4; ++txid) send(txid);      // 2 and 3 are displaced by 3 and 4
  ASSERT_TRUE(WaitUntil([&] { return end_cycles == 2; }));
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return main_cycles == 2 && d.rec.puts().size() == 6; }));
  using testing::Put;
  EXPECT_EQ(d.rec.puts(),
            (std::vector<Put>{{255, 2}, {255, 3}, {1, 1}, {255, 1}, {1, 4}, {255, 4}}));
}

TEST(DatagramChannelTest, CapacityZeroIsARendezvous) {
  DatagramChannel channel(0, kChannelMaxBytes);
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    channel.Put(std::make_shared<Datagram>(Datagram{{1, 2}, {}}));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // no taker yet
  EXPECT_TRUE(channel.Full());
  const DatagramPtr got = channel.Take();
  putter.join();
  EXPECT_TRUE(returned);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data, (Bytes{1, 2}));
}

TEST(DatagramChannelTest, ByteBoundMakesThePutterWaitAndCloseWakesIt) {
  DatagramChannel channel(10, 4);
  ASSERT_TRUE(channel.Put(std::make_shared<Datagram>(Datagram{Bytes(3), {}})));
  std::atomic<int> state{0};
  std::thread putter([&] {
    state = channel.Put(std::make_shared<Datagram>(Datagram{Bytes(3), {}})) ? 1 : 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state, 0);  // 3 + 3 bytes exceed the bound of 4
  ASSERT_NE(channel.Take(), nullptr);
  putter.join();
  EXPECT_EQ(state, 1);  // the channel holds its 3 bytes now
  std::thread blocked([&] {
    state = channel.Put(std::make_shared<Datagram>(Datagram{Bytes(3), {}})) ? 3 : 4;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  channel.Close();
  blocked.join();
  EXPECT_EQ(state, 4);
}

// A batch larger than the channel passes whole and in order while a taker drains it in batches,
// and a taker sleeping on an empty channel is woken by the batch.
TEST(DatagramChannelTest, BatchesPassInOrderThroughASmallChannel) {
  DatagramChannel channel(3, kChannelMaxBytes);
  std::vector<uint8_t> got;
  std::thread taker([&] {
    std::vector<DatagramPtr> out;
    while (got.size() < 10 && channel.TakeAll(out)) {
      for (const DatagramPtr& d : out) got.push_back(d->data.at(0));
      out.clear();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the taker waits on nothing
  std::vector<DatagramPtr> batch;
  for (uint8_t i = 0; i < 10; ++i) batch.push_back(std::make_shared<Datagram>(Datagram{{i}, {}}));
  EXPECT_TRUE(channel.PutAll(batch));
  EXPECT_TRUE(batch.empty());
  taker.join();
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  channel.Close();
  std::vector<DatagramPtr> out;
  EXPECT_FALSE(channel.TakeAll(out));
  batch.push_back(std::make_shared<Datagram>(Datagram{{1}, {}}));
  EXPECT_FALSE(channel.PutAll(batch));
}

TEST(ReceiverUdpTest, TakenPortIsKX634ShutdownAndExitStatusOne) {
  int port = 0;
  const int holder = HoldLoopbackUdpPort(port);
  ASSERT_GE(holder, 0);

  ReceiverFixture f([port](config::Config& c) { c.NetUdpPort = port; });
  f.Start();
  ASSERT_TRUE(WaitUntil([&] { return !f.Exits().empty(); }));
  EXPECT_EQ(f.Exits().front(), 1);
  EXPECT_TRUE(f.Shutdown());
  EXPECT_TRUE(f.Logged("KX634"));
  ::close(holder);
}

}  // namespace
}  // namespace tarvek::agent::intake
