// The trace road: its handlers are on its router from the start and feed its own table and
// meters; its reloads reach its components while it lives and nothing once it is gone.
#include "agent/trace/trace_road.h"

#include <gtest/gtest.h>

#include "agent/trace/profile_sender.h"
#include "common/lang/pack/udp/tx_start_end_packs.h"
#include "tests/agent/trace/trace_road_fixture.h"
#include "tests/testing/config_record.h"

namespace tarvek::agent::trace {
namespace {

// Drives a TraceRoad from outside through its fixture. One test puts a start and an end packet on
// the router and follows the transaction through the context table, the arrival count and the
// profile queue. The other runs the observer registry before and after the road is destroyed and
// compares the counted configuration reads.
TEST(TraceRoadTest, TransactionsReachTheRoadsOwnTableAndMeter) {
  testing::TraceRoadFixture f([](config::Config& c) { c.Shutdown = false; });
  TraceRoad& road = *f.road;

  auto start = pack::udp::NewUdpTxStartPack();
  start->Txid = 7;
  start->Time = 1000;
  start->Host = "h";
  start->Uri = "/shop";
  start->Process();
  road.router().Put(start.get());
  EXPECT_TRUE(road.contexts().ContainsTxid(7)) << "handlers registered when the road was made";
  const std::shared_ptr<ProfileQueue> queue = NewProfileQueue(road.Env());
  // Must come before the end packet, which hands the finished context to the queue installed at
  // that moment.
  road.profile_queue().Install(queue);
  EXPECT_EQ(road.meter_service().TakeArrival(), 1);

  auto end = pack::udp::NewUdpTxEndPack();
  end->Txid = 7;
  end->Time = 1200;
  road.router().Put(end.get());
  EXPECT_FALSE(road.contexts().ContainsTxid(7));
  EXPECT_EQ(queue->Size(), 1) << "the finished context goes to the road's profile queue";
  // Install returns the queue it replaces, so passing null both detaches it and shows which one
  // was in place.
  EXPECT_EQ(road.profile_queue().Install(nullptr), queue);
  queue->Clear();
}

TEST(TraceRoadTest, ReloadsReachTheComponentsOnlyWhileTheRoadLives) {
  config::ObserverRegistry registry;
  agent::testing::SilentConfigLog log;
  testing::TraceRoadFixture f(nullptr, &registry);
  EXPECT_EQ(registry.size(), 6u);

  // Taken after construction, so reads made while building the road do not count as a reload.
  const int64_t before = f.config_reads.load();
  registry.RunAll(log);
  EXPECT_GT(f.config_reads.load(), before) << "the reloads read the configuration";

  // Only the road goes; the fixture with its counter and the registry stay usable.
  f.road.reset();
  const int64_t after = f.config_reads.load();
  registry.RunAll(log);
  EXPECT_EQ(f.config_reads.load(), after) << "a reload after the road is gone does nothing";
}

}  // namespace
}  // namespace tarvek::agent::trace
