// The main and overflow dispatch cycles on two threads and the replay task on its own, under
// traffic: every packet reaches TxPut exactly once, each transaction's start before its steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "agent/intake/udp_dispatch.h"
#include "tests/agent/intake/dispatch_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::Concat;
using testing::DispatchFixture;
using testing::FromLoopback;
using testing::Put;
using testing::TxPacket;
namespace udp = pack::udp;

TEST(UdpDispatchConcurrentTest, MainOverflowAndReplayUnderTraffic) {
  DispatchFixture f(&dateutil::SystemClock());
  f.missing().Start();

  constexpr int64_t kTransactions = 300;
  constexpr int64_t kOverflowBase = 1'000'000;
  std::thread overflow([&] {
    for (int64_t i = 0; i < kTransactions; ++i) {
      // Displaced datagrams: only their end packets count.
      f.dispatcher().ProcessTxEnd(
          FromLoopback(Concat({TxPacket(udp::kTypeTxStart, kOverflowBase + i),
                               TxPacket(udp::kTypeTxEnd, kOverflowBase + i)})));
    }
  });
  for (int64_t txid = 1; txid <= kTransactions; ++txid) {
    if (txid % 3 == 0) {
      // Steps and end before the start: parked, replayed once the start is in.
      f.dispatcher().Process(
          FromLoopback(Concat({TxPacket(udp::kTypeTxSql, txid), TxPacket(udp::kTypeTxEnd, txid)})));
      f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxStart, txid)));
    } else {
      f.dispatcher().Process(
          FromLoopback(Concat({TxPacket(udp::kTypeTxStart, txid), TxPacket(udp::kTypeTxSql, txid),
                               TxPacket(udp::kTypeTxEnd, txid)})));
    }
  }
  overflow.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((f.missing().Size() > 0 || f.missing().WaitingTxids() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.missing().Size(), 0);
  // The replay of the last entry may still be applying its packets.
  while (f.rec.puts().size() < 4 * kTransactions && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::map<int64_t, std::vector<uint8_t>> by_tx;
  for (const Put& p : f.rec.puts()) by_tx[p.txid].push_back(p.type);
  ASSERT_EQ(by_tx.size(), static_cast<size_t>(2 * kTransactions));
  for (int64_t txid = 1; txid <= kTransactions; ++txid) {
    SCOPED_TRACE(txid);
    EXPECT_EQ(by_tx[txid],
              (std::vector<uint8_t>{udp::kTypeTxStart, udp::kTypeTxSql, udp::kTypeTxEnd}));
    EXPECT_EQ(by_tx[kOverflowBase + txid - 1], std::vector<uint8_t>{udp::kTypeTxEnd});
  }
  EXPECT_EQ(f.missing().Counts().replayed_entries, kTransactions / 3);
  EXPECT_EQ(f.dispatcher().Counts().parked, 2 * kTransactions / 3);
}

// A step parked before its start, then the start and a step on the main cycle, and the end on
// the main cycle or, at once, on the overflow cycle: every time the replay task is still to run
// or running. Each transaction's packets reach TxPut in arrival order relative to the start; a
// packet applied after its end would be lost.
TEST(UdpDispatchConcurrentTest, PacketsAfterTheStartNeverOvertakeTheReplay) {
  DispatchFixture f(&dateutil::SystemClock());
  f.missing().Start();

  constexpr int64_t kTransactions = 1000;
  std::atomic<int64_t> started{0};  // the main cycle has handled start and step up to this id
  std::thread overflow([&] {
    for (int64_t txid = 2; txid <= kTransactions; txid += 2) {
      while (started.load() < txid) std::this_thread::yield();
      f.dispatcher().ProcessTxEnd(FromLoopback(TxPacket(udp::kTypeTxEnd, txid)));
    }
  });
  for (int64_t txid = 1; txid <= kTransactions; ++txid) {
    f.dispatcher().Process(FromLoopback(TxPacket(udp::kTypeTxSql, txid)));
    if (txid % 2 == 1) {
      f.dispatcher().Process(FromLoopback(
          Concat({TxPacket(udp::kTypeTxStart, txid), TxPacket(udp::kTypeTxMethod, txid),
                  TxPacket(udp::kTypeTxEnd, txid)})));
    } else {
      f.dispatcher().Process(FromLoopback(
          Concat({TxPacket(udp::kTypeTxStart, txid), TxPacket(udp::kTypeTxMethod, txid)})));
    }
    started.store(txid);
  }
  overflow.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.rec.puts().size() < 4 * kTransactions && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::map<int64_t, std::vector<uint8_t>> by_tx;
  for (const Put& p : f.rec.puts()) by_tx[p.txid].push_back(p.type);
  ASSERT_EQ(by_tx.size(), static_cast<size_t>(kTransactions));
  for (int64_t txid = 1; txid <= kTransactions; ++txid) {
    SCOPED_TRACE(txid);
    EXPECT_EQ(by_tx[txid], (std::vector<uint8_t>{udp::kTypeTxStart, udp::kTypeTxSql,
                                                 udp::kTypeTxMethod, udp::kTypeTxEnd}));
  }
  EXPECT_EQ(f.missing().Size(), 0);
  EXPECT_EQ(f.missing().Replaying(), 0);
  EXPECT_EQ(f.missing().ParkedBytes(), 0);
}

}  // namespace
}  // namespace tarvek::agent::intake
