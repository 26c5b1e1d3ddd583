#include "agent/net/tcp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/net/frame.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "tests/agent/net/collector_sim.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::CollectorSim;
using testing::Eventually;
using testing::LinkFixture;
using testing::Param;

class TcpSessionConcurrentLevelTest : public ::testing::TestWithParam<int32_t> {};

// Key exchange, frames of each flag decoded by the collector, a collector pack read back, and a
// dropped link reopened with a new transfer key.
TEST_P(TcpSessionConcurrentLevelTest, KeyExchangeFramesAndReconnect) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  const int32_t level = GetParam();
  CollectorSim sim({"--level", std::to_string(level)});
  ASSERT_GT(sim.port(), 0);
  LinkFixture link(level, {"127.0.0.1"}, sim.port());
  link.Start();
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  const int32_t key1 = link.keys().Get()->TRANSFER_KEY;
  ASSERT_TRUE(sim.WaitText("\"transferKey\":" + std::to_string(key1), 2000));

  for (uint8_t flag : {NET_NORMAL, NET_SECURE_HIDE, NET_SECURE_CYPHER}) {
    std::string text = "flag" + std::to_string(flag);
    Bytes payload = EncodePayload(flag, *Param(text), level, *link.keys().Get());
    ASSERT_TRUE(link.session().Send(flag, payload, true));
    std::string line;
    ASSERT_TRUE(sim.WaitText("\"" + text + "\"", 2000, &line)) << text;
    EXPECT_NE(line.find("\"code\":" + std::to_string(flag)), std::string::npos) << line;
    EXPECT_NE(line.find("\"key\":" + std::to_string(key1)), std::string::npos) << line;
  }

  int ctl_flag = level == 0 ? 0 : 2;
  ASSERT_TRUE(sim.Command(R"({"cmd":"control","flag":)" + std::to_string(ctl_flag) +
                          R"(,"pack":{"Id":4,"Request":7,"Response":0,"table":{"cmd":"hi"}}})"));
  TcpReturn got = link.session().Read();
  auto data = DecodePayload(got, level, *link.keys().Get());
  ASSERT_TRUE(data.has_value());
  auto p = std::dynamic_pointer_cast<pack::ParamPack>(pack::ToPack(*data));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetString("cmd"), "hi");
  EXPECT_EQ(p->Request, 7);

  // The collector drops the link: the blocked read fails, the link closes and is reopened with
  // new keys.
  std::thread reader([&] { link.session().Read(); });
  ASSERT_TRUE(sim.Command(R"({"cmd":"drop"})"));
  reader.join();
  ASSERT_TRUE(Eventually(
      [&] { return link.session().IsOpen() && link.keys().Get()->TRANSFER_KEY != key1; }));
  link.session().Stop();
}

INSTANTIATE_TEST_SUITE_P(Levels, TcpSessionConcurrentLevelTest,
                         ::testing::Values(0, 128, 192, 256, 100));

TEST(TcpSessionConcurrentTest, RefusedKeyIsRetried) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  for (const char* mode : {"close", "mismatch"}) {
    CollectorSim sim({"--level", "128", "--refuse-key", mode, "--refuse-count", "1"});
    LinkFixture link(128, {"127.0.0.1"}, sim.port());
    link.Start();
    ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); })) << mode;
    EXPECT_TRUE(sim.WaitText("\"refused\"", 1000)) << mode;
    EXPECT_TRUE(sim.WaitText("\"transferKey\"", 1000)) << mode;
  }
}

TEST(TcpSessionConcurrentTest, RotatesOverHostsSkippingPortEntries) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim a({"--level", "128", "--host", "127.0.0.2"});
  ASSERT_GT(a.port(), 0);
  CollectorSim b({"--level", "128", "--host", "127.0.0.3", "--port", std::to_string(a.port())});
  ASSERT_GT(b.port(), 0);
  LinkFixture link(128, {"127.0.0.2", "6600", "", "127.0.0.3"}, a.port());
  link.Start();
  // First attempt: the second host; then the first, then the second again.
  ASSERT_TRUE(b.WaitText("\"keyReset\"", 5000));
  EXPECT_EQ(a.Count(), 1u);  // only its listening line
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  link.session().Close();
  ASSERT_TRUE(a.WaitText("\"keyReset\"", 5000));
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  link.session().Close();
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (const auto& l : b.Lines()) n += l.find("\"keyReset\"") != std::string::npos;
    return n == 2;
  }));
  link.session().Stop();
}

TEST(TcpSessionConcurrentTest, MissingAccessKeyFailsWithoutHoldingTheSession) {
  LinkFixture link(128, {"127.0.0.1"}, 1, "");
  link.Start();
  // No collector and no key: openings fail quickly and Close / IsOpen never block.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(link.session().IsOpen());
  link.session().Stop();
}

TEST(TcpSessionConcurrentTest, FailoverResendsUnflushedElementsWithNewKey) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  LinkFixture link(128, {"127.0.0.1"}, sim.port());
  link.Change([](LinkSettings& s) { s.net_failover_retry_send_data_enabled = true; });
  link.Start();
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  const int32_t key1 = link.keys().Get()->TRANSFER_KEY;
  // An element written but not flushed stays in the retry queue; the link then breaks.
  auto e = std::make_shared<TcpSend>(TcpSend{NET_NORMAL, Param("again"), false});
  link.session().RetryQueue().Put(e);
  link.session().Send(NET_NORMAL, EncodePayload(0, *e->pack, 128, *link.keys().Get()), false);
  link.session().Close();
  ASSERT_TRUE(Eventually(
      [&] { return link.session().IsOpen() && link.keys().Get()->TRANSFER_KEY != key1; }));
  std::string line;
  ASSERT_TRUE(sim.WaitText("\"again\"", 2000, &line));
  EXPECT_NE(line.find("\"key\":" + std::to_string(link.keys().Get()->TRANSFER_KEY)),
            std::string::npos)
      << line;
  EXPECT_EQ(link.session().RetryQueue().Size(), 0);
  link.session().Stop();
}

}  // namespace
}  // namespace tarvek::agent::net
