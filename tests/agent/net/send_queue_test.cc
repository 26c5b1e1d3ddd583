#include <gtest/gtest.h>

#include "agent/net/tcp_link.h"
#include "common/lang/pack/param_pack.h"
#include "common/util/dateutil/clock.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::CollectorSim;
using testing::Eventually;
using testing::LinkFixture;
using testing::Param;

std::string TextOf(const TcpSendPtr& e) {
  return e ? std::static_pointer_cast<pack::ParamPack>(e->pack)->GetString("k") : "none";
}

TEST(SendQueueTest, HighLevelFirstAndFullLevelRefuses) {
  LinkFixture fx(128, {"127.0.0.1"}, 1);
  fx.Change([](LinkSettings& s) {
    s.net_send_queue1_size = 2;
    s.net_send_queue2_size = 2;
  });
  fx.Start(/*keeper=*/false);
  TcpLink::Options o;
  o.session = &fx.session();
  o.start_tasks = false;
  TcpLink link(o);
  EXPECT_TRUE(link.SendProfile(2, Param("low1"), false));
  EXPECT_TRUE(link.Send(2, Param("high1"), false));
  EXPECT_TRUE(link.Send(2, Param("high2"), false));
  EXPECT_FALSE(link.Send(2, Param("high3"), false));  // level 1 full: dropped
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high1");
  EXPECT_TRUE(link.Send(2, Param("high4"), false));  // room again
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high2");
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high4");
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "low1");
}

class ServerDeltaGuard {
 public:
  ~ServerDeltaGuard() { dateutil::SetServerDelta(0); }
};

// Packs flow through the senders to the collector at levels 0 and 128, time syncs set the
// server delta unless the reply is late, and a collector pack reaches the receive channel.
TEST(SendQueueConcurrentTest, SendersReceiverAndTimeSync) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  ServerDeltaGuard guard;
  for (int32_t level : {0, 128}) {
    dateutil::SetServerDelta(0);
    CollectorSim sim({"--level", std::to_string(level), "--clock-offset", "50000"});
    LinkFixture fx(level, {"127.0.0.1"}, sim.port());
    fx.Change([](LinkSettings& s) { s.time_sync_interval_ms = 0; });  // one per element
    fx.Start();
    TcpLink::Options o;
    o.session = &fx.session();
    o.take_timeout_ms = 20;
    o.link_poll_ms = 5;
    o.recv_poll_ms = 5;
    TcpLink link(o);

    ASSERT_TRUE(link.Send(2, Param("first"), true));
    ASSERT_TRUE(sim.WaitText("\"first\"", 5000)) << level;
    ASSERT_TRUE(Eventually([] { return dateutil::ServerDelta() > 40000; })) << level;
    const int64_t delta = dateutil::ServerDelta();

    // A reply 600 ms late is ignored, whatever clock it carries.
    ASSERT_TRUE(sim.Command(R"({"cmd":"clockOffset","ms":900000})"));
    ASSERT_TRUE(sim.Command(R"({"cmd":"delay","ms":600})"));
    size_t from = sim.Count();
    ASSERT_TRUE(link.Send(2, Param("late"), true));
    ASSERT_TRUE(sim.WaitText("\"timeSync\"", 5000, nullptr, from));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_LT(std::abs(dateutil::ServerDelta() - delta), 5000) << level;
    ASSERT_TRUE(sim.Command(R"({"cmd":"delay","ms":0})"));

    ASSERT_TRUE(sim.Command(R"({"cmd":"control","flag":)" + std::string(level == 0 ? "0" : "2") +
                            R"(,"pack":{"Id":4,"Request":7,"Response":0,"table":{"cmd":"go"}}})"));
    pack::PackPtr got = link.TakeReceived(5000);
    auto p = std::dynamic_pointer_cast<pack::ParamPack>(got);
    ASSERT_NE(p, nullptr) << level;
    EXPECT_EQ(p->GetString("cmd"), "go");
    link.Stop();
  }
}

}  // namespace
}  // namespace tarvek::agent::net
