#include "agent/net/tcp_session.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/config/store.h"
#include "agent/net/frame.h"
#include "agent/util/crypto/cypher.h"
#include "common/base/env.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "tests/agent/config/config_test_env.h"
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
// dropped link reopened with a new transfer key. 100 is no cipher level: the link refuses it and
// works at 128, enciphered.
TEST_P(TcpSessionConcurrentLevelTest, KeyExchangeFramesAndReconnect) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  const int32_t asked = GetParam();
  const int32_t level = crypto::IsCypherLevel(asked) ? asked : crypto::kDefaultCypherLevel;
  CollectorSim sim({"--level", std::to_string(level)});
  ASSERT_GT(sim.port(), 0);
  LinkFixture link(asked, {"127.0.0.1"}, sim.port());
  link.Start();
  EXPECT_EQ(link.session().Settings().cypher_level, level);
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  const int32_t key1 = link.keys().Get()->TRANSFER_KEY;
  ASSERT_TRUE(sim.WaitText("\"transferKey\":" + std::to_string(key1), 2000));

  for (SecurityFlag flag : {SecurityFlag::kPlain, SecurityFlag::kHide, SecurityFlag::kCipher}) {
    const uint8_t code = FrameCode(flag);
    std::string text = "flag" + std::to_string(code);
    Bytes payload = EncodePayload(flag, *Param(text), level, *link.keys().Get());
    ASSERT_TRUE(link.session().Send(code, payload, true));
    std::string line;
    ASSERT_TRUE(sim.WaitText("\"" + text + "\"", 2000, &line)) << text;
    EXPECT_NE(line.find("\"code\":" + std::to_string(code)), std::string::npos) << line;
    EXPECT_NE(line.find("\"key\":" + std::to_string(key1)), std::string::npos) << line;
  }
  // Every flushed frame was counted for the self-meter: 22 header bytes and the payload.
  EXPECT_GE(link.metered(), 3 * 22);

  int ctl_flag = level == 0 ? 0 : 2;
  ASSERT_TRUE(sim.Command(R"({"cmd":"control","flag":)" + std::to_string(ctl_flag) +
                          R"(,"pack":{"Id":4,"Request":7,"Response":0,"table":{"cmd":"hi"}}})"));
  TcpReturn got = link.session().Read();
  auto data = DecodePayload(got, level, *link.keys().Get());
  ASSERT_TRUE(data.has_value());
  auto p = pack::PackAs<pack::ParamPack>(pack::ToPack(*data));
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

// The link works at a cipher level only: any other cypher_level its settings hold is taken as
// 128 (frame codes, descriptors, padding and ciphers alike).
TEST(TcpSessionTest, SettingsRefuseLevelsThatAreNoCipherLevel) {
  struct Case {
    int32_t asked;
    int32_t in_force;
  };
  for (const Case& c :
       {Case{0, 0}, Case{128, 128}, Case{192, 192}, Case{256, 256}, Case{64, 128}, Case{100, 128},
        Case{127, 128}, Case{129, 128}, Case{-128, 128}, Case{-1, 128}, Case{1024, 128}}) {
    SCOPED_TRACE(c.asked);
    LinkFixture link(c.asked, {"127.0.0.1"}, 1);
    link.Start(/*keeper=*/false);
    EXPECT_EQ(link.session().Settings().cypher_level, c.in_force);
    EXPECT_EQ(link.master().Get()->Cypher->level(), c.in_force);
  }
}

// An access key parsed at level 0, then cypher_level raised to 128 with the same key: the next
// opening enciphers its key request with the master cipher at 128, whether the reload reached
// the master first (as the configuration observer does) or not, so a collector at 128 reads it
// and the data frames go out under session keys of 128. Collector A speaks level 0, B 128.
// The agent's link settings follow its configuration store: one snapshot shared for as long as
// the store's record stands, settings made anew from the record published after a change.
TEST(TcpSessionTest, ProcessSettingsFollowTheStoresRecord) {
  config::config_test::ScopedEnv env;
  config::config_test::TempDir home;
  for (const char* name : {"TARVEK_CONFIG_HOME", "TARVEK_CONFIG", "tarvek.home", "shutdown"}) {
    env.Unset(name);
  }
  env.Set("TARVEK_HOME", home.path());
  dateutil::ManualClock clock(1'000'000);
  config::ObserverRegistry observers;
  config::config_test::RecordingLog log;
  config::StoreOptions so;
  so.clock = &clock;
  so.observers = &observers;
  so.log = &log;
  config::ConfigStore store(std::move(so));
  testing::LinkFixture fx(128, {"127.0.0.1"}, 1);
  const TcpSession::Options o = ProcessTcpSessionOptions(store, fx.master());

  const std::shared_ptr<const LinkSettings> first = o.settings();
  EXPECT_EQ(o.settings(), first);
  EXPECT_FALSE(first->shutdown);
  store.SetShutdown();  // publishes a new record
  const std::shared_ptr<const LinkSettings> later = o.settings();
  EXPECT_NE(later, first);
  EXPECT_TRUE(later->shutdown);
  EXPECT_EQ(o.settings(), later);
}

TEST(TcpSessionConcurrentTest, LevelRaisedWithTheSameKeyEnciphersTheNextKeyRequest) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim a({"--level", "0", "--host", "127.0.0.2"});
  ASSERT_GT(a.port(), 0);
  CollectorSim b({"--level", "128", "--host", "127.0.0.3", "--port", std::to_string(a.port())});
  ASSERT_GT(b.port(), 0);
  for (bool master_first : {false, true}) {
    SCOPED_TRACE(master_first ? "master updated first" : "settings only");
    LinkFixture link(0, {"127.0.0.2"}, a.port());
    link.Start();
    ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
    EXPECT_FALSE(link.master().Get()->Cypher->HasCipher());

    const size_t from = b.Count();
    if (master_first) link.master().Update(testing::kSimAccessKey, 128);
    link.Change([](LinkSettings& s) {
      s.cypher_level = 128;
      s.hosts = {"127.0.0.3"};
    });
    link.session().Close();
    std::string line;
    ASSERT_TRUE(b.WaitText("\"keyReset\"", 5000, &line, from)) << b.Transcript();
    EXPECT_NE(line.find("\"code\":255"), std::string::npos) << line;
    EXPECT_NE(line.find("\"oname\":\"node-a\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"transferKey\""), std::string::npos) << line;
    ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
    EXPECT_EQ(link.master().Get()->Cypher->level(), 128);

    const std::string text = master_first ? "raised-1" : "raised-0";
    const auto keys = link.keys().Get();
    ASSERT_EQ(keys->Cypher->level(), 128);
    ASSERT_TRUE(link.session().Send(
        NET_SECURE_CYPHER, EncodePayload(SecurityFlag::kCipher, *Param(text), 128, *keys), true));
    ASSERT_TRUE(b.WaitText("\"" + text + "\"", 5000, nullptr, from)) << b.Transcript();
    EXPECT_EQ(b.CountText("\"event\":\"error\""), 0u) << b.Transcript();
    link.session().Stop();
  }
}

thread_local bool in_reader = false;

// A read that fails after its link was closed and opened anew leaves the new link alone.
TEST(TcpSessionConcurrentTest, FailedReadLeavesALinkOpenedSinceAlone) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  ASSERT_GT(sim.port(), 0);
  LinkFixture link(128, {"127.0.0.1"}, sim.port());
  link.Start();
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); }));
  const int32_t key1 = link.keys().Get()->TRANSFER_KEY;
  std::atomic<int32_t> key2{0};
  // Once the reader holds the connection, it is closed and the keeper opens a new one.
  link.OnSettings([&] {
    if (!in_reader || key2.load() != 0) return;
    link.session().Close();
    if (Eventually(
            [&] { return link.session().IsOpen() && link.keys().Get()->TRANSFER_KEY != key1; })) {
      key2.store(link.keys().Get()->TRANSFER_KEY);
    }
  });
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "test-reader");
    in_reader = true;
    EXPECT_TRUE(link.session().Read().Data.empty());  // its connection was closed
  });
  reader.join();
  link.OnSettings(nullptr);
  ASSERT_NE(key2.load(), 0);
  EXPECT_TRUE(link.session().IsOpen());
  EXPECT_EQ(link.keys().Get()->TRANSFER_KEY, key2.load());
  link.session().Stop();
}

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

// Key replies that cannot be read or that hand out a session key anyone knows fail the opening;
// the keeper retries, and the next sane reply opens the link. A non-zero session key shorter or
// longer than the level's is fitted the same way on both ends.
TEST(TcpSessionConcurrentTest, RefusedKeyRepliesAreRetriedAndOtherKeyLengthsFitted) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  for (int32_t level : {128, 192, 256}) {
    SCOPED_TRACE(level);
    CollectorSim sim({"--level", std::to_string(level)});
    ASSERT_GT(sim.port(), 0);
    for (const char* reply :
         {R"("mode":"short","bytes":13)", R"("mode":"short","bytes":15)", R"("mode":"overrun")",
          R"("mode":"sessionKey","size":0)", R"("mode":"sessionKey","fill":"zero")",
          R"("mode":"sessionKey","size":40,"fill":"zero")", R"("mode":"sessionKey","size":5)",
          R"("mode":"sessionKey","size":40)"}) {
      ASSERT_TRUE(sim.Command(std::string(R"({"cmd":"keyReply",)") + reply + "}")) << reply;
    }
    LinkFixture link(level, {"127.0.0.1"}, sim.port());
    link.Start();
    for (size_t size : {5u, 40u}) {
      ASSERT_TRUE(Eventually([&] { return link.session().IsOpen(); })) << size;
      const auto keys = link.keys().Get();
      ASSERT_EQ(keys->SECURE_KEY.size(), size);
      // The simulator's line for this key comes after those of the refused ones.
      ASSERT_TRUE(sim.WaitText("\"transferKey\":" + std::to_string(keys->TRANSFER_KEY), 1000));
      EXPECT_EQ(sim.CountText("\"keyReset\""), size == 5 ? 7u : 8u);
      const std::string text = "fitted" + std::to_string(size);
      ASSERT_TRUE(link.session().Send(
          FrameCode(SecurityFlag::kCipher),
          EncodePayload(SecurityFlag::kCipher, *Param(text), level, *keys), true));
      ASSERT_TRUE(sim.WaitText("\"" + text + "\"", 2000)) << text;
      link.session().Close();
    }
    link.session().Stop();
    EXPECT_EQ(sim.CountText("\"pack\""), 2u);  // nothing was sent under a refused key
  }
}

// A name the collector assigns is refused when it is longer than 256 bytes or has control
// characters: the configured naming stays, as after a failed exchange.
TEST(TcpSessionConcurrentTest, AssignedNameTooLongOrWithControlCharactersIsRefused) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  ASSERT_GT(sim.port(), 0);
  UnsetEnv("tarvek.autoname");
  const std::string longest(kMaxAssignedOname, 'n');
  for (const std::string& name : {std::string("web\\n2024/03/09 12:00:00 [KX171] forged"),
                                  std::string("web\\u007f"), longest + "n", longest}) {
    ASSERT_TRUE(sim.Command(R"({"cmd":"assignName","name":")" + name + "\"}"));
  }
  LinkFixture link(128, {"127.0.0.1"}, sim.port());
  link.Change([](LinkSettings& s) {
    s.auto_oname_enabled = true;
    s.auto_oname_reset = 1;
  });
  link.Start();
  for (int32_t reset = 1; reset <= 4; ++reset) {
    SCOPED_TRACE(reset);
    link.Change([&](LinkSettings& s) { s.auto_oname_reset = reset; });
    ASSERT_TRUE(Eventually([&] {
      return sim.CountText("\"autoOname\"") == static_cast<size_t>(reset) &&
             sim.CountText("\"keyReset\"") >= static_cast<size_t>(reset) && link.session().IsOpen();
    }));
    const std::string expected = reset < 4 ? "node-a" : longest;
    EXPECT_EQ(link.master().Get()->ONAME, expected);
    EXPECT_EQ(GetEnv("tarvek.oname"), expected);
    EXPECT_EQ(GetEnv("tarvek.autoname"), reset < 4 ? "" : "true");
  }
  link.session().Stop();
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
  TcpSendPtr e = NewTcpSend(SecurityFlag::kPlain, *Param("again"), false);
  const Bytes payload = EncodePayload(SecurityFlag::kPlain, e->stream, 128, *link.keys().Get());
  link.session().RetryQueue().Put(std::move(e));
  link.session().Send(NET_NORMAL, payload, false);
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

// The keeper's own wait times, on the clock seam: 3 s after a failed opening, 5 s between looks
// at an open link, and WaitForConnection's 1 s step.
TEST(TcpSessionConcurrentTest, KeeperWaitsRunOnTheClock) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  ASSERT_GT(sim.port(), 0);
  testing::StepClock clock;
  LinkFixture link(128, {"127.0.0.1"}, 1);  // nothing listens on port 1
  link.Start(/*keeper=*/true, &clock);
  ASSERT_TRUE(Eventually([&] { return clock.Count(3000) >= 2; }));
  for (int64_t w : clock.Waits()) EXPECT_EQ(w, 3000);

  link.Change([&](LinkSettings& s) { s.port = sim.port(); });
  ASSERT_TRUE(Eventually([&] { return link.session().IsOpen() && clock.Count(5000) >= 2; }));
  for (int64_t w : clock.Waits()) EXPECT_TRUE(w == 3000 || w == 5000) << w;
  link.session().Stop();

  testing::StepClock waiter_clock;
  LinkFixture idle(128, {"127.0.0.1"}, 1);
  idle.Start(/*keeper=*/false, &waiter_clock);
  std::thread waiter([&] { idle.session().WaitForConnection(); });
  ASSERT_TRUE(Eventually([&] { return waiter_clock.Count(1000) >= 3; }));
  idle.session().Stop();  // ends the wait
  waiter.join();
  for (int64_t w : waiter_clock.Waits()) EXPECT_EQ(w, 1000);
}

// auto_oname_reset and tarvek_name_reset changes close the open link at the keeper's next look
// (within 5 s of clock time); the reopening asks the collector for a name once, and the assigned
// name becomes the identity of this and later openings until the names are reset.
TEST(TcpSessionConcurrentTest, NameResetsReopenAndAssignedNameIsTheIdentity) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  ASSERT_GT(sim.port(), 0);
  testing::StepClock clock;
  LinkFixture link(128, {"127.0.0.1"}, sim.port());
  link.Change([](LinkSettings& s) {
    s.auto_oname_enabled = true;
    s.auto_oname_prefix = "web";
  });
  link.Start(/*keeper=*/true, &clock);
  auto opened = [&](size_t n) {
    return Eventually([&] { return sim.CountText("\"transferKey\"") == n; }) &&
           Eventually([&] { return link.session().IsOpen(); });
  };
  ASSERT_TRUE(opened(1));
  EXPECT_EQ(link.master().Get()->ONAME, "node-a");
  EXPECT_EQ(sim.CountText("\"autoOname\""), 0u);  // auto_oname_reset still 0

  int64_t changed = clock.SystemNow();
  link.Change([](LinkSettings& s) { s.auto_oname_reset = 1; });
  ASSERT_TRUE(opened(2));
  EXPECT_LE(link.session().LastConnectedTime() - changed, 5000);
  std::string line;
  ASSERT_TRUE(sim.WaitText("\"autoOname\"", 1000, &line));
  EXPECT_NE(line.find("\"name\":\"web-1\""), std::string::npos) << line;
  EXPECT_EQ(link.master().Get()->ONAME, "web-1");
  EXPECT_EQ(GetEnv("tarvek.oname"), "web-1");
  EXPECT_EQ(GetEnv("tarvek.autoname"), "true");
  ASSERT_TRUE(sim.WaitText("\"oname\":\"web-1\"", 1000));  // the key request carries it

  // Later looks leave the link alone; a reopening keeps the assigned name without asking again.
  size_t looks = clock.Count(5000);
  ASSERT_TRUE(Eventually([&] { return clock.Count(5000) >= looks + 3; }));
  link.session().Close();
  ASSERT_TRUE(opened(3));
  EXPECT_EQ(link.master().Get()->ONAME, "web-1");
  EXPECT_EQ(sim.CountText("\"autoOname\""), 1u);

  changed = clock.SystemNow();
  link.Change([](LinkSettings& s) { s.tarvek_name_reset = 1; });
  ASSERT_TRUE(opened(4));
  EXPECT_LE(link.session().LastConnectedTime() - changed, 5000);
  EXPECT_EQ(link.master().Get()->ONAME, "node-a");
  EXPECT_EQ(sim.CountText("\"autoOname\""), 1u);
  link.session().Stop();
}

}  // namespace
}  // namespace tarvek::agent::net
