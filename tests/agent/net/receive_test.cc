// The receive path of the link: the budget of packs from the collector, and the receive channel
// that drops what it has no room for instead of holding up the receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/net/frame.h"
#include "agent/net/tcp_link.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/zip_pack.h"
#include "common/lang/value/list_value.h"
#include "common/util/compressutil/compressutil.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::CollectorSim;
using testing::Eventually;
using testing::LinkFixture;
using testing::Param;

// A ParamPack of one entry "x": a list of `count` nulls, written as the collector would.
Bytes ListOfNulls(int64_t count) {
  pack::ParamPack p;
  p.Put("x", value::NewListValue());
  Bytes stream = pack::ToBytesPack(p);
  stream.resize(stream.size() - 1);  // the empty list's count
  io::DataOutputX out;
  out.WriteDecimal(count);
  const Bytes n = out.ToByteArray();
  stream.insert(stream.end(), n.begin(), n.end());
  stream.resize(stream.size() + static_cast<size_t>(count), 0);
  return stream;
}

TEST(ReceivedPackTest, BudgetGrowsWithThePayloadAndRefusesABlowUp) {
  const io::DecodeLimits small = ReceivedPackLimits(100);
  const io::DecodeLimits large = ReceivedPackLimits(8 << 20);
  EXPECT_EQ(small.bytes, kReceivedBaseBytes + 200);
  EXPECT_EQ(large.bytes - small.bytes, kReceivedBytesPerByte * ((8 << 20) - 100));
  EXPECT_EQ(large.elements, kReceivedBaseElements + (1 << 20));
  EXPECT_EQ(large.depth, kReceivedMaxDepth);
  EXPECT_EQ(large.chain, kReceivedMaxChain);

  // A control pack decodes, with an estimate well within the budget.
  const Bytes control = pack::ToBytesPack(*Param("go"));
  ReceivedPack got = DecodeReceivedPack(control);
  ASSERT_NE(got.pack, nullptr);
  EXPECT_GT(got.bytes, 0);
  EXPECT_LT(got.bytes, 64 << 10);
  // 8 MB of nulls would take some 300 MB decoded: refused on the way, by its estimated memory.
  const Bytes nulls = ListOfNulls(8000000);
  try {
    DecodeReceivedPack(nulls);
    FAIL() << "the list of nulls was decoded";
  } catch (const io::DecodeRefused& e) {
    EXPECT_EQ(std::string(e.what()), "decoding refused: bytes above " +
                                         std::to_string(ReceivedPackLimits(nulls.size()).bytes));
  }
}

// A zip pack from the collector is held to the budget of its frame, content included: a batch
// passes, with the memory of the pack as it is held (its compressed records), while records that
// inflate beyond the budget (a few kilobytes that would expand to 16 MiB, once taken up to 64 MiB)
// are refused on arrival.
TEST(ReceivedPackTest, ZipContentIsHeldToTheFrameBudget) {
  std::vector<pack::PackPtr> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Param(std::string(2000, 'a')));
  const Bytes fine = pack::ToBytesPack(*pack::BuildZipPack(batch, 0, 0));
  ReceivedPack got = DecodeReceivedPack(fine);
  ASSERT_NE(got.pack, nullptr);
  EXPECT_LT(got.bytes, 64 << 10);

  const Bytes zeros(16 << 20, 0);
  auto bomb = pack::NewZipPack();
  bomb->Status = pack::kZipStatusGzip;
  bomb->RecordCount = 1;
  bomb->Records = compressutil::DoZip(&zeros).value();
  const Bytes wire = pack::ToBytesPack(*bomb);
  ASSERT_LT(wire.size(), 20u << 10);
  try {
    DecodeReceivedPack(wire);
    FAIL() << "the zip bomb was taken";
  } catch (const io::DecodeRefused& e) {
    EXPECT_EQ(std::string(e.what()), "decoding refused: bytes above " +
                                         std::to_string(ReceivedPackLimits(wire.size()).bytes));
  }
}

TEST(ReceiveChannelTest, DropsWhatHasNoRoomByCountOrBytes) {
  LinkFixture fx(128, {"127.0.0.1"}, 1);
  fx.Start(/*keeper=*/false);
  TcpLink link(fx.HandTurnedLinkOptions());

  // By count: 100 packs, whatever their size.
  for (int i = 0; i < kRecvBufferSize; ++i) ASSERT_TRUE(link.PutReceived(Param("c"), 1));
  EXPECT_FALSE(link.PutReceived(Param("over"), 1));
  EXPECT_EQ(link.DroppedReceived(), 1);
  ASSERT_NE(link.TakeReceived(0), nullptr);
  EXPECT_TRUE(link.PutReceived(Param("c"), 1));  // room for one again
  while (link.TakeReceived(0) != nullptr) {
  }

  // By bytes: the estimates of the packs held.
  EXPECT_TRUE(link.PutReceived(Param("big"), kRecvBufferBytes - 10));
  EXPECT_FALSE(link.PutReceived(Param("eleven"), 11));
  EXPECT_TRUE(link.PutReceived(Param("ten"), 10));
  EXPECT_FALSE(link.PutReceived(Param("one"), 1));
  EXPECT_EQ(link.DroppedReceived(), 3);
  auto take = [&link] {
    auto p = pack::PackAs<pack::ParamPack>(link.TakeReceived(0));
    return p ? p->GetString("k") : "none";
  };
  EXPECT_EQ(take(), "big");
  EXPECT_TRUE(link.PutReceived(Param("again"), kRecvBufferBytes - 10));
  EXPECT_EQ(take(), "ten");
  EXPECT_EQ(take(), "again");
  EXPECT_EQ(take(), "none");
}

// More packs than the channel holds, then the link dropped: the receiver keeps reading, drops
// what has no room, sees the link end, and the keeper opens a new one.
TEST(ReceiveConcurrentTest, FloodBeyondTheChannelIsDroppedAndTheLinkReopened) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  ASSERT_GT(sim.port(), 0);
  LinkFixture fx(128, {"127.0.0.1"}, sim.port());
  fx.Start();
  TcpLink link(fx.FastLinkOptions());
  ASSERT_TRUE(sim.WaitText("\"keyReset\"", 5000));
  ASSERT_TRUE(sim.Command(R"({"cmd":"flood","count":150,"drop":true})"));
  EXPECT_TRUE(Eventually([&] { return link.DroppedReceived() == 50; }));
  EXPECT_TRUE(sim.WaitText("\"conn\":2,", 5000)) << "no new link";
  EXPECT_TRUE(Eventually([&] { return fx.session().IsOpen(); }));
  for (int i = 0; i < kRecvBufferSize; ++i) {
    auto p = pack::PackAs<pack::ParamPack>(link.TakeReceived(0));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->Request, i);
  }
  EXPECT_EQ(link.TakeReceived(0), nullptr);
  EXPECT_EQ(link.RefusedReceived(), 0);
  link.Stop();
}

}  // namespace
}  // namespace tarvek::agent::net
