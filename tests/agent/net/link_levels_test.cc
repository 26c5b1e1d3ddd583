// The whole link at every cipher level against the collector simulator: packs of each flag through
// the send queue, the time-sync delta, a collector pack reaching the receive channel, and a dropped
// link whose reopening is first refused, then retried, and resends the unflushed element under the
// new transfer key.
#include <gtest/gtest.h>

#include "agent/net/tcp_link.h"
#include "agent/util/crypto/cypher.h"
#include "common/lang/pack/param_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::CollectorSim;
using testing::Eventually;
using testing::LinkFixture;
using testing::Param;

class LinkConcurrentLevelTest : public ::testing::TestWithParam<int32_t> {
 protected:
  ~LinkConcurrentLevelTest() override { dateutil::SetServerDelta(0); }
};

// 100 is no cipher level: the link works at 128.
TEST_P(LinkConcurrentLevelTest, QueueReceiverTimeSyncAndFailover) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  const int32_t asked = GetParam();
  const int32_t level = crypto::IsCypherLevel(asked) ? asked : crypto::kDefaultCypherLevel;
  dateutil::SetServerDelta(0);
  CollectorSim sim({"--level", std::to_string(level), "--clock-offset", "50000"});
  ASSERT_GT(sim.port(), 0);
  LinkFixture fx(asked, {"127.0.0.1"}, sim.port());
  fx.Change([](LinkSettings& s) { s.net_failover_retry_send_data_enabled = true; });
  fx.Start();
  TcpLink link(fx.FastLinkOptions());

  ASSERT_TRUE(Eventually([&] { return fx.session().IsOpen(); }));
  const int32_t key1 = fx.keys().Get()->TRANSFER_KEY;
  for (SecurityFlag flag : {SecurityFlag::kPlain, SecurityFlag::kHide, SecurityFlag::kCipher}) {
    const uint8_t code = FrameCode(flag);
    std::string text = "flag" + std::to_string(code);
    ASSERT_TRUE(link.Send(flag, Param(text), true));
    std::string line;
    ASSERT_TRUE(sim.WaitText("\"" + text + "\"", 5000, &line)) << text;
    EXPECT_NE(line.find("\"code\":" + std::to_string(code)), std::string::npos) << line;
    EXPECT_NE(line.find("\"key\":" + std::to_string(key1)), std::string::npos) << line;
  }
  // The first element brought a time sync; the collector clock runs 50 s ahead.
  EXPECT_TRUE(Eventually([] { return dateutil::ServerDelta() > 40000; }));

  ASSERT_TRUE(sim.Command(R"({"cmd":"control","flag":)" + std::string(level == 0 ? "0" : "2") +
                          R"(,"pack":{"Id":4,"Request":7,"Response":0,"table":{"cmd":"go"}}})"));
  auto p = pack::PackAs<pack::ParamPack>(link.TakeReceived(5000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetString("cmd"), "go");
  EXPECT_EQ(p->Request, 7);

  // An element written without flush waits in the writer and the retry queue when the collector
  // drops the link; the next key request is refused, the one after succeeds, and the element is
  // resent once under the new transfer key.
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("again"), false));
  ASSERT_TRUE(Eventually([&] { return fx.session().RetryQueue().Size() == 1; }));
  ASSERT_TRUE(sim.Command(R"({"cmd":"refuseKey","mode":"close","count":1})"));
  ASSERT_TRUE(sim.Command(R"({"cmd":"drop"})"));
  std::string line;
  ASSERT_TRUE(sim.WaitText("\"again\"", 5000, &line));
  EXPECT_EQ(sim.CountText("\"refused\":\"close\""), 1u);
  const int32_t key2 = fx.keys().Get()->TRANSFER_KEY;
  EXPECT_NE(key2, key1);
  EXPECT_NE(line.find("\"key\":" + std::to_string(key2)), std::string::npos) << line;
  EXPECT_EQ(fx.session().RetryQueue().Size(), 0);
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("last"), true));
  ASSERT_TRUE(sim.WaitText("\"last\"", 5000));
  EXPECT_EQ(sim.CountText("\"again\""), 1u);
  link.Stop();
}

INSTANTIATE_TEST_SUITE_P(Levels, LinkConcurrentLevelTest, ::testing::Values(0, 128, 192, 256, 100));

}  // namespace
}  // namespace tarvek::agent::net
