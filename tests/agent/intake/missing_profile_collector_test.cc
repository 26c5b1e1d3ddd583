/*
 * Exercises the buffer that holds transaction packets arriving before their transaction's start.
 * Packets are parked per txid through Add or Route; AddTxid moves an entry from parked to
 * replaying, and Turn or Sweep then hands its packets to the env's tx_put. Most cases call Turn
 * and Sweep themselves on a manual clock, so waits take no real time and the order of puts is
 * exact; one case runs the real replay task on the system clock. Results are read from the
 * fixture's Recorder, the buffer's counters and its count of parked bytes.
 */
#include "agent/intake/missing_profile_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/send.h"
#include "agent/intake/udp_dispatch.h"
#include "common/base/fault.h"
#include "common/lang/pack/udp/udp_pack_factory.h"
#include "tests/agent/data/data_fixture.h"
#include "tests/agent/intake/dispatch_fixture.h"
#include "tests/agent/intake/receiver_fixture.h"
#include "tests/agent/trace/trace_road_fixture.h"

namespace tarvek::agent::intake {
namespace {

using testing::DispatchFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Put;
using testing::TxBody;
namespace udp = pack::udp;

// Encodes a body and decodes it again, so the buffer gets a pack as the wire format yields it.
// Only an end packet carries host and uri; for other types those two arguments have no effect.
udp::UdpPackPtr Decoded(uint8_t type, int64_t txid, const std::string& host = "",
                        const std::string& uri = "", int32_t elapsed = 0) {
  return udp::ToPack(type, testing::kVersion, TxBody(type, txid, host, uri, elapsed));
}

class MissingProfileCollectorTest : public ::testing::Test {
 protected:
  MissingProfileCollector& buffer() { return f_.missing(); }
  // The byte count is what the buffer is told to charge, not the size of the encoded packet. With
  // the default of 100, expected totals are simply the number of packets times 100.
  bool Park(uint8_t type, int64_t txid, int64_t bytes = 100) {
    return buffer().Add(txid, Decoded(type, txid), bytes);
  }

  DispatchFixture f_;
};

// Two ends are parked for txid 1, the first of them between two steps. Replay must hold the end
// back until the steps are applied and use only the newest one, which is why just the second end
// carries the host, uri and elapsed time seen in the log line.
TEST_F(MissingProfileCollectorTest, ReplayAppliesStepsInOrderThenTheLastEnd) {
  Park(udp::kTypeTxSql, 1);
  Park(udp::kTypeTxEnd, 1);
  Park(udp::kTypeTxMethod, 1);
  Park(udp::kTypeTxHttpc, 2);
  buffer().Add(1, Decoded(udp::kTypeTxEnd, 1, "shop", "/cart", 12), 100);
  EXPECT_EQ(buffer().ParkedBytes(), 500);

  buffer().AddTxid(1);
  buffer().AddTxid(3);  // nothing parked: not queued
  EXPECT_EQ(buffer().WaitingTxids(), 1);
  // The buffer reads its configuration through a callback, so flags set after the packets were
  // parked still govern their replay.
  f_.SetConfig([](config::Config& c) {
    c.ProfileMissingTxidLogEnabled = true;
    c.DebugProfileMissingTxidEnabled = true;
  });
  buffer().Turn();

  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}, Put{udp::kTypeTxMethod, 1},
                                         Put{udp::kTypeTxEnd, 1}));
  EXPECT_EQ(f_.rec.lines(), (std::vector<std::pair<std::string, std::string>>{
                                {"DEBUG-KX675", "Exec end txid=1,url=shop/cart,elapsed=12"}}));
  const MissingCounts counts = buffer().Counts();
  EXPECT_EQ(counts.replayed_entries, 1);
  EXPECT_EQ(counts.dropped_ends, 1);
  EXPECT_FALSE(buffer().ContainsTxid(1));
  EXPECT_TRUE(buffer().ContainsTxid(2));
  // Of the 500 bytes, the four packets of txid 1 give back 400, the dropped end included; the 100
  // left belong to txid 2.
  EXPECT_EQ(buffer().ParkedBytes(), 100);
}

TEST_F(MissingProfileCollectorTest, ExpiredEntriesApplyTheirStepsAndDropTheirEnds) {
  f_.SetConfig([](config::Config& c) { c.ProfileMissingTxidLogEnabled = true; });
  const int64_t t0 = f_.manual().SystemNow();
  Park(udp::kTypeTxSql, 1);
  Park(udp::kTypeTxEnd, 1);
  f_.manual().Advance(20000);
  Park(udp::kTypeTxError, 2);

  // Turns on an empty queue each wait 5000 ms of the clock; a sweep follows a turn that ends
  // more than 10000 ms after the last sweep (at t0), and removes entries older than 30000 ms.
  std::vector<int64_t> removed_at;
  // The limit on clock time ends the loop if an entry is never removed, so the test fails at the
  // size check below instead of hanging.
  while (buffer().Size() > 0 && f_.manual().SystemNow() - t0 < 120000) {
    const int64_t before = buffer().Size();
    buffer().Turn();
    if (buffer().Size() < before) removed_at.push_back(f_.manual().SystemNow() - t0);
  }
  // Sweeps run at 25000, 40000 and 55000: entry 1 (parked at 0) goes at 40000, entry 2 (parked
  // at 20000) at 55000.
  ASSERT_EQ(removed_at.size(), 2u);
  EXPECT_GT(removed_at[0], 30000);
  // The latest removal is the age limit, plus a full sweep interval, plus one 5000 ms wait by
  // which a turn can overshoot that interval. For entry 2 the same sum starts from its parking
  // time of 20000.
  EXPECT_LE(removed_at[0], 30000 + 10000 + 5000);
  EXPECT_GT(removed_at[1], 50000);
  EXPECT_LE(removed_at[1], 50000 + 10000 + 5000);

  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}, Put{udp::kTypeTxError, 2}));
  EXPECT_EQ(buffer().Counts().expired_entries, 2);
  EXPECT_EQ(buffer().Counts().dropped_ends, 1);
  EXPECT_EQ(buffer().ParkedBytes(), 0);
  EXPECT_THAT(f_.rec.codes(), ::testing::Contains("KX674"));
  EXPECT_THAT(f_.rec.codes(), ::testing::Contains("KX672"));
}

TEST_F(MissingProfileCollectorTest, SweepLeavesEntriesWithinTheirTime) {
  Park(udp::kTypeTxSql, 1);
  f_.manual().Advance(30000);
  buffer().Sweep();  // exactly max_time old: kept
  EXPECT_EQ(buffer().Size(), 1);
  // One more millisecond makes the entry 30001 ms old, which pins the age comparison as strictly
  // greater than.
  f_.manual().Advance(1);
  buffer().Sweep();
  EXPECT_EQ(buffer().Size(), 0);
  EXPECT_THAT(f_.rec.codes(), IsEmpty());  // logging off
}

TEST_F(MissingProfileCollectorTest, TheEntryBeyondTheTableEvictsTheOldestUnapplied) {
  for (int64_t txid = 1; txid <= MissingProfileCollector::kMaxEntries; ++txid) {
    Park(udp::kTypeTxSql, txid);
  }
  Park(udp::kTypeTxMethod, 1);  // a second packet of an existing entry evicts nothing
  EXPECT_EQ(buffer().Size(), MissingProfileCollector::kMaxEntries);
  Park(udp::kTypeTxSql, MissingProfileCollector::kMaxEntries + 1);

  EXPECT_EQ(buffer().Size(), MissingProfileCollector::kMaxEntries);
  EXPECT_FALSE(buffer().ContainsTxid(1));
  EXPECT_TRUE(buffer().ContainsTxid(2));
  EXPECT_EQ(buffer().Counts().evicted_entries, 1);
  EXPECT_EQ(buffer().Counts().evicted_packets, 2);
  // kMaxEntries + 2 packets were parked in all, and evicting txid 1 took its two packets away,
  // which leaves one packet of 100 bytes per entry.
  EXPECT_EQ(buffer().ParkedBytes(), 100 * MissingProfileCollector::kMaxEntries);
  // An evicted id counts as unknown: it is not queued, and its packets are lost rather than
  // applied.
  buffer().AddTxid(1);
  EXPECT_EQ(buffer().WaitingTxids(), 0);
  EXPECT_THAT(f_.rec.puts(), IsEmpty());
}

TEST_F(MissingProfileCollectorTest, PacketsBeyondTheLimitsAreRefused) {
  for (size_t i = 0; i < MissingProfileCollector::kMaxPacketsPerEntry; ++i) {
    ASSERT_TRUE(Park(udp::kTypeTxMethod, 1, 1));
  }
  EXPECT_FALSE(Park(udp::kTypeTxMethod, 1, 1));
  EXPECT_TRUE(Park(udp::kTypeTxMethod, 2, 1));

  const int64_t half = MissingProfileCollector::kMaxParkedBytes / 2;
  EXPECT_TRUE(Park(udp::kTypeTxSql, 3, half));
  EXPECT_FALSE(Park(udp::kTypeTxSql, 4, half));  // would pass the total
  EXPECT_FALSE(buffer().ContainsTxid(4));
  // The 1025 bytes are the 1024 one-byte packets that fill txid 1 plus the single one of txid 2.
  // The number is tied to kMaxPacketsPerEntry and must change with it, or the total is no longer
  // hit exactly.
  EXPECT_TRUE(Park(udp::kTypeTxSql, 4, half - 1025));  // exactly at the total

  const MissingCounts counts = buffer().Counts();
  EXPECT_EQ(counts.refused_entry_full, 1);
  EXPECT_EQ(counts.refused_bytes_full, 1);
  EXPECT_EQ(buffer().ParkedBytes(), MissingProfileCollector::kMaxParkedBytes);
  EXPECT_THAT(f_.rec.codes(), ElementsAre("KX676", "KX676"));

  // Replay gives the bytes back.
  buffer().AddTxid(3);
  buffer().Turn();
  EXPECT_EQ(buffer().ParkedBytes(), MissingProfileCollector::kMaxParkedBytes - half);
}

TEST_F(MissingProfileCollectorTest, AnIdBeyondTheReplayQueueIsReplayedByTheSweep) {
  for (int64_t txid = 1; txid <= 501; ++txid) Park(udp::kTypeTxSql, txid);
  Park(udp::kTypeTxEnd, 501);
  for (int64_t txid = 1; txid <= 501; ++txid) buffer().AddTxid(txid);
  EXPECT_EQ(buffer().WaitingTxids(), MissingProfileCollector::kTxidQueueCapacity);
  // AddTxid takes an entry out of the parked table even when the queue has no place for its id, so
  // all 501 count as replaying while fewer wait in the queue.
  EXPECT_EQ(buffer().Size(), 0);
  EXPECT_EQ(buffer().Replaying(), 501);
  buffer().Turn();
  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}));

  // Not left to expire: its end is applied as well.
  buffer().Sweep();
  EXPECT_EQ(buffer().Replaying(), 0);
  const std::vector<Put> puts = f_.rec.puts();
  // 501 SQL steps and one end. The clock has not moved since parking, so the sweep applies these
  // entries because they are marked for replay, not because of their age.
  ASSERT_EQ(puts.size(), 502u);
  EXPECT_EQ(std::count(puts.begin(), puts.end(), Put{udp::kTypeTxEnd, 501}), 1);
  EXPECT_EQ(buffer().ParkedBytes(), 0);
}

TEST_F(MissingProfileCollectorTest, PacketsOfAHeldTransactionJoinItUntilItsReplayIsDone) {
  using Routed = MissingProfileCollector::Routed;
  const auto route = [&](uint8_t type, int64_t txid, bool park_when_absent) {
    udp::UdpPackPtr p = Decoded(type, txid);
    // Route takes the pack by reference and empties it only when it parks it. A caller told
    // kApplyNow still owns the pack and must apply it itself.
    const Routed r = buffer().Route(txid, p, 100, park_when_absent);
    EXPECT_EQ(p == nullptr, r != Routed::kApplyNow) << "the caller keeps what it applies";
    return r;
  };
  EXPECT_EQ(route(udp::kTypeTxSql, 1, false), Routed::kApplyNow);  // nothing held
  EXPECT_EQ(route(udp::kTypeTxSql, 1, true), Routed::kParked);
  EXPECT_EQ(route(udp::kTypeTxMethod, 1, false), Routed::kParked);  // joins the parked one
  EXPECT_EQ(route(udp::kTypeTxSql, 2, false), Routed::kApplyNow);

  buffer().AddTxid(1);
  EXPECT_EQ(route(udp::kTypeTxHttpc, 1, false), Routed::kParked);  // waits for the replay
  EXPECT_EQ(route(udp::kTypeTxEnd, 1, false), Routed::kParked);
  // Packets that join after AddTxid are charged too: two parked before it and two after make 400,
  // and the bytes are released only by the replay.
  EXPECT_EQ(buffer().ParkedBytes(), 400);
  buffer().Turn();
  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}, Put{udp::kTypeTxMethod, 1},
                                         Put{udp::kTypeTxHttpc, 1}, Put{udp::kTypeTxEnd, 1}));
  EXPECT_EQ(buffer().Replaying(), 0);
  EXPECT_EQ(buffer().ParkedBytes(), 0);
  EXPECT_EQ(route(udp::kTypeTxMethod, 1, false), Routed::kApplyNow);
}

// The dispatch starts the replay task at the buffer's first use; after Stop it stays stopped.
TEST(MissingProfileCollectorTaskTest, ReplayTaskStartsAtTheFirstUseAndStaysStoppedAfterStop) {
  // The replay task runs on a thread of its own here, so it needs a clock that moves by itself.
  // The fixture is declared before the buffer and so outlives it, as the env's callbacks point
  // into the fixture.
  DispatchFixture f(&dateutil::SystemClock());
  MissingProfileCollector buffer(f.MissingEnvOf());
  trace::testing::TraceRoadFixture road;
  dotnet::ModuleDependencyChannel modules(&dateutil::SystemClock());
  activestats::ActiveStatsQueue active_stats(activestats::kActiveStatsCapacity);
  data::Sender refusing(data::testing::RefusingTarget());
  const DispatchEnv env = ProcessDispatchEnv(
      buffer, {}, *road.road, [&f] { return f.Conf(); }, modules, active_stats, refusing);
  buffer.Add(1, Decoded(udp::kTypeTxSql, 1), 10);
  buffer.AddTxid(1);
  // A fixed wait can only miss a task that starts late; it cannot make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(f.rec.puts(), IsEmpty()) << "no task before the first use";

  EXPECT_EQ(&env.missing(), &buffer);
  EXPECT_TRUE(testing::WaitUntil([&] { return f.rec.puts().size() == 1; }));

  buffer.Stop();
  buffer.Add(2, Decoded(udp::kTypeTxSql, 2), 10);
  buffer.AddTxid(2);
  // Asks for the buffer again, the call that started the task above, to show that it does not
  // restart one after Stop.
  env.missing();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(f.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}));
}

// Packets that join an entry while its replay applies are applied by the same replay, before the
// end, whichever moment they come.
TEST_F(MissingProfileCollectorTest, PacketsJoiningDuringTheReplayAreAppliedBeforeTheEnd) {
  std::unique_ptr<MissingProfileCollector> buffer;
  int joined = 0;
  // tx_put refers to the buffer being built here. That works because the pointer is declared
  // beforehand and the callback first runs in Turn, after the assignment.
  buffer = std::make_unique<MissingProfileCollector>([&] {
    MissingEnv env = f_.MissingEnvOf();
    env.tx_put = [&](udp::UdpPack* p) {
      f_.rec.RecordPut(p);
      // Each applied step lets the next packet of the transaction arrive, the end last.
      if (joined < 3) {
        ++joined;
        // The SQL step brings in a method, that method a second one, and the second method the
        // end, after which joined is 3 and nothing more arrives. Since Route is told not to park
        // for an absent transaction, kParked proves the entry is still held during its replay. The
        // call also re-enters the buffer from within tx_put.
        udp::UdpPackPtr next = Decoded(joined < 3 ? udp::kTypeTxMethod : udp::kTypeTxEnd, 1);
        EXPECT_EQ(buffer->Route(1, next, 10, false), MissingProfileCollector::Routed::kParked);
      }
    };
    return env;
  }());
  buffer->Add(1, Decoded(udp::kTypeTxSql, 1), 10);
  buffer->AddTxid(1);
  buffer->Turn();
  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxSql, 1}, Put{udp::kTypeTxMethod, 1},
                                         Put{udp::kTypeTxMethod, 1}, Put{udp::kTypeTxEnd, 1}));
  EXPECT_EQ(buffer->Replaying(), 0);
  EXPECT_EQ(buffer->Counts().replayed_entries, 1);
}

TEST_F(MissingProfileCollectorTest, AFailingPutDropsThatPacketOnly) {
  auto failing = std::make_unique<MissingProfileCollector>([&] {
    MissingEnv env = f_.MissingEnvOf();
    env.tx_put = [&](udp::UdpPack* p) {
      // The throw comes from the first packet of the entry, so the end behind it is applied only
      // if the replay catches the fault per packet and goes on.
      if (p->GetPackType() == udp::kTypeTxSql) throw Fault("bad step");
      f_.rec.RecordPut(p);
    };
    return env;
  }());
  failing->Add(1, Decoded(udp::kTypeTxSql, 1), 10);
  failing->Add(1, Decoded(udp::kTypeTxEnd, 1), 10);
  failing->AddTxid(1);
  failing->Turn();
  EXPECT_THAT(f_.rec.puts(), ElementsAre(Put{udp::kTypeTxEnd, 1}));
  EXPECT_EQ(failing->Counts().apply_failed, 1);
  EXPECT_THAT(f_.rec.codes(), ElementsAre("KX619"));
}

}  // namespace
}  // namespace tarvek::agent::intake
