#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/net/frame.h"
#include "agent/net/tcp_link.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/pack/log_sink_pack.h"
#include "common/lang/pack/pack_factory.h"
#include "common/lang/pack/param_pack.h"
#include "common/util/dateutil/clock.h"
#include "common/util/queue/request_double_queue.h"
#include "tests/agent/net/link_fixture.h"

namespace tarvek::agent::net {
namespace {

using testing::CollectorSim;
using testing::Eventually;
using testing::LinkFixture;
using testing::Param;

std::string TextOf(const TcpSendPtr& e) {
  if (!e) return "none";
  const pack::PackPtr p = pack::ToPack(e->stream);
  return static_cast<const pack::ParamPack&>(*p).GetString("k");
}

TEST(SendQueueTest, HighLevelFirstAndFullLevelRefuses) {
  LinkFixture fx(128, {"127.0.0.1"}, 1);
  fx.Change([](LinkSettings& s) {
    s.net_send_queue1_size = 2;
    s.net_send_queue2_size = 2;
  });
  fx.Start(/*keeper=*/false);
  TcpLink link(fx.HandTurnedLinkOptions());
  EXPECT_TRUE(link.SendProfile(SecurityFlag::kCipher, Param("low1"), false));
  EXPECT_TRUE(link.Send(SecurityFlag::kCipher, Param("high1"), false));
  EXPECT_TRUE(link.Send(SecurityFlag::kCipher, Param("high2"), false));
  EXPECT_FALSE(link.Send(SecurityFlag::kCipher, Param("high3"), false));  // level 1 full: dropped
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high1");
  EXPECT_TRUE(link.Send(SecurityFlag::kCipher, Param("high4"), false));  // room again
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high2");
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "high4");
  EXPECT_EQ(TextOf(link.Queue().GetNoWait()), "low1");
}

// A ParamPack that tells on which thread it was freed, and whose Write can fail.
class ProbePack final : public pack::Pack {
 public:
  ProbePack(std::unique_ptr<pack::ParamPack> inner, std::thread::id* freed_on, bool fail_write)
      : inner_(std::move(inner)), freed_on_(freed_on), fail_write_(fail_write) {}
  ~ProbePack() override { *freed_on_ = std::this_thread::get_id(); }
  ProbePack(const ProbePack&) = delete;
  ProbePack& operator=(const ProbePack&) = delete;
  int64_t GetPCODE() const override { return inner_->GetPCODE(); }
  int16_t GetPackType() const override { return inner_->GetPackType(); }
  int64_t GetTime() const override { return inner_->GetTime(); }
  void Read(io::DataInputX& in) override { inner_->Read(in); }
  void SetOID(int32_t oid) override { inner_->SetOID(oid); }
  void SetOKIND(int32_t okind) override { inner_->SetOKIND(okind); }
  void SetONODE(int32_t onode) override { inner_->SetONODE(onode); }
  void SetPCODE(int64_t pcode) override { inner_->SetPCODE(pcode); }
  void SetTime(int64_t time) override { inner_->SetTime(time); }
  void Write(io::DataOutputX& out) const override {
    if (fail_write_) throw std::runtime_error("cannot write");
    inner_->Write(out);
  }
  std::string ToString() const override { return inner_->ToString(); }
  nlohmann::ordered_json ToJson() const override { return inner_->ToJson(); }

 private:
  std::unique_ptr<pack::ParamPack> inner_;
  std::thread::id* freed_on_;
  bool fail_write_;
};

// A queued pack is written and freed by the thread that sends it: the element holds its stream,
// which decodes to the same pack. A pack that cannot be written is refused and freed alike, and
// the queue stays as it was.
TEST(SendQueueTest, SendWritesAndFreesThePackOnTheCallingThread) {
  LinkFixture fx(128, {"127.0.0.1"}, 1);
  fx.Start(/*keeper=*/false);
  TcpLink link(fx.HandTurnedLinkOptions());
  std::thread::id freed_on;
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher,
                        std::make_unique<ProbePack>(Param("kept"), &freed_on, false), false));
  EXPECT_EQ(freed_on, std::this_thread::get_id());
  std::thread::id failed_freed_on;
  EXPECT_FALSE(link.SendProfile(SecurityFlag::kCipher,
                                std::make_unique<ProbePack>(Param("bad"), &failed_freed_on, true),
                                false));
  EXPECT_EQ(failed_freed_on, std::this_thread::get_id());
  EXPECT_FALSE(link.Send(SecurityFlag::kCipher, nullptr, true));
  EXPECT_EQ(link.Queue().Size(), 1);
  const TcpSendPtr e = link.Queue().GetNoWait();
  EXPECT_EQ(TextOf(e), "kept");
  EXPECT_EQ(e->pack_type, pack::NewParamPack()->GetPackType());
}

// A burst is taken in one step in the order single takes would take it, high level first, up to
// the number asked for; the rest stays for the next take.
TEST(SendQueueTest, TakeWaitingTakesInTakeOrderUpToTheBound) {
  queue::RequestDoubleQueue<TcpSendPtr> q(0, 0);
  auto element = [](const std::string& text) {
    return NewTcpSend(SecurityFlag::kCipher, *Param(text), false);
  };
  ASSERT_TRUE(q.Put2(element("low1")));
  ASSERT_TRUE(q.Put1(element("high1")));
  ASSERT_TRUE(q.Put2(element("low2")));
  ASSERT_TRUE(q.Put1(element("high2")));
  std::vector<TcpSendPtr> taken;
  EXPECT_EQ(q.TakeWaiting(taken, 3), 3);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(TextOf(taken[0]) + "," + TextOf(taken[1]) + "," + TextOf(taken[2]), "high1,high2,low1");
  EXPECT_EQ(q.Size1(), 0);
  EXPECT_EQ(q.Size2(), 1);
  EXPECT_EQ(q.TakeWaiting(taken, 10), 1);
  EXPECT_EQ(TextOf(taken.back()), "low2");
  EXPECT_EQ(q.TakeWaiting(taken, 10), 0);
  EXPECT_EQ(q.Size(), 0);
}

// The real clock, recording the waits asked of it.
class RecordingClock final : public dateutil::Clock {
 public:
  int64_t SystemNow() const override { return dateutil::SystemClock().SystemNow(); }
  void Sleep(int64_t ms) override { dateutil::SystemClock().Sleep(ms); }
  void WaitFor(MutexLock& lock, CondVar& cv, int64_t ms) override {
    // The take asks for what is left of its timeout, which is a little less when a millisecond
    // has passed since it began.
    waiting_.fetch_add(ms > kLongWaitMs / 2);
    cv.WaitFor(lock, ms);
  }
  static constexpr int64_t kLongWaitMs = 3600000;
  // Waits of about kLongWaitMs begun so far.
  int LongWaits() const { return waiting_.load(); }

 private:
  std::atomic<int> waiting_{0};
};

// Stop releases a sender waiting in its take at once rather than after take_timeout_ms.
TEST(SendQueueConcurrentTest, StopReleasesTheSendersTake) {
  RecordingClock clock;
  LinkFixture fx(128, {"127.0.0.1"}, 1);
  fx.Start(/*keeper=*/false, &clock);
  TcpLink::Options o = fx.FastLinkOptions();
  o.take_timeout_ms = RecordingClock::kLongWaitMs;
  TcpLink link(o);
  ASSERT_TRUE(Eventually([&] { return clock.LongWaits() >= 1; }));
  link.Stop();  // returns once the tasks have left
  EXPECT_EQ(link.Queue().Size(), 0);
}

// A put wakes a take that waits on the empty queue, long before its timeout.
TEST(SendQueueConcurrentTest, PutWakesAWaitingTake) {
  RecordingClock clock;
  queue::RequestDoubleQueue<TcpSendPtr> q(0, 0, &clock);
  TcpSendPtr got;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    got = q.GetTimeout(RecordingClock::kLongWaitMs);
    done.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return clock.LongWaits() >= 1; }));
  ASSERT_TRUE(q.Put1(NewTcpSend(SecurityFlag::kCipher, *Param("woken"), false)));
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  q.ReleaseTakers();  // ends the take if the put did not
  taker.join();
  EXPECT_EQ(TextOf(got), "woken");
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
    TcpLink link(fx.FastLinkOptions());

    ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("first"), true));
    ASSERT_TRUE(sim.WaitText("\"first\"", 5000)) << level;
    ASSERT_TRUE(Eventually([] { return dateutil::ServerDelta() > 40000; })) << level;
    const int64_t delta = dateutil::ServerDelta();

    // A reply 600 ms late is ignored, whatever clock it carries.
    ASSERT_TRUE(sim.Command(R"({"cmd":"clockOffset","ms":900000})"));
    ASSERT_TRUE(sim.Command(R"({"cmd":"delay","ms":600})"));
    size_t from = sim.Count();
    ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("late"), true));
    ASSERT_TRUE(sim.WaitText("\"timeSync\"", 5000, nullptr, from));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_LT(std::abs(dateutil::ServerDelta() - delta), 5000) << level;
    ASSERT_TRUE(sim.Command(R"({"cmd":"delay","ms":0})"));

    ASSERT_TRUE(sim.Command(R"({"cmd":"control","flag":)" + std::string(level == 0 ? "0" : "2") +
                            R"(,"pack":{"Id":4,"Request":7,"Response":0,"table":{"cmd":"go"}}})"));
    auto p = pack::PackAs<pack::ParamPack>(link.TakeReceived(5000));
    ASSERT_NE(p, nullptr) << level;
    EXPECT_EQ(p->GetString("cmd"), "go");
    link.Stop();
  }
}

// The pack of a simulator line that carries it as hex (packs the simulator does not decode).
pack::PackPtr PackOfHexLine(const std::string& line) {
  size_t at = line.find("\"hex\":\"");
  if (at == std::string::npos) return nullptr;
  at += 7;
  Bytes bytes;
  for (size_t i = at; i + 1 < line.size() && line[i] != '"'; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return pack::ToPack(bytes);
}

// Options of a link on the session of `fx` that starts no tasks: the test runs its sender turns.
TcpLink::Options TurnsByHand(LinkFixture& fx) {
  TcpLink::Options o = fx.HandTurnedLinkOptions();
  o.take_timeout_ms = 1000;
  return o;
}

// A payload above net_send_max_bytes is written all the same and reported once with a LogSinkPack
// queued at high priority from inside the sender turn (which holds the sender lock); the report
// itself is never reported, however small the limit.
TEST(SendQueueConcurrentTest, OversizePayloadIsWrittenAndReported) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim sim({"--level", "128"});
  LinkFixture fx(128, {"127.0.0.1"}, sim.port());
  fx.Start();
  ASSERT_TRUE(Eventually([&] { return fx.session().IsOpen(); }));
  TcpLink link(TurnsByHand(fx));
  TcpLink::SenderState state = link.NewSenderState();

  const std::string text(3000, 'x');
  const size_t size =
      EncodePayload(SecurityFlag::kCipher, *Param(text), 128, *fx.keys().Get()).size();
  for (size_t limit : {size, size - 1}) {
    fx.Change([&](LinkSettings& s) { s.net_send_max_bytes = static_cast<int32_t>(limit); });
    ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param(text), true));
    link.SenderTurn(state);  // the report queued in the turn goes out in the same turn
    EXPECT_EQ(link.Queue().Size(), 0) << limit;
  }
  std::string line;
  ASSERT_TRUE(sim.WaitText("\"LogSinkPack\"", 2000, &line));
  EXPECT_NE(line.find("\"code\":2"), std::string::npos) << line;
  auto p = pack::PackAs<pack::LogSinkPack>(PackOfHexLine(line));
  ASSERT_NE(p, nullptr) << line;
  EXPECT_EQ(p->Category, "#TarvekSys");
  EXPECT_EQ(p->Content, "Too big data: " + std::to_string(size));
  EXPECT_EQ(p->Tags->GetString("title"), "NEW_OVERFLOW");
  EXPECT_EQ(p->Tags->GetLong("level"), 30);
  EXPECT_EQ(p->Tags->GetLong("status"), 1);
  EXPECT_EQ(p->GetPCODE(), fx.master().Get()->PCODE);
  EXPECT_EQ(p->header.Oid, fx.master().Get()->OID);

  // Under a limit below the report's own size, the next pack is reported and the report goes out
  // without a report of its own.
  fx.Change([](LinkSettings& s) { s.net_send_max_bytes = 10; });
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("small"), true));
  link.SenderTurn(state);
  EXPECT_EQ(link.Queue().Size(), 0);
  ASSERT_TRUE(sim.WaitText("\"small\"", 2000));
  ASSERT_TRUE(Eventually([&] { return sim.CountText("\"LogSinkPack\"") >= 2; }));
  EXPECT_EQ(sim.CountText(std::string(3000, 'x')), 2u);
  EXPECT_EQ(sim.CountText("\"LogSinkPack\""), 2u);
  link.Stop();
}

// Elements queued after a cypher_level change never go out under the keys of the old level, even
// when the sender takes them in the turn that was sending when the level changed: the level is
// read for every element, so the next one closes the link and is dropped.
TEST(SendQueueConcurrentTest, LevelChangedDuringATurnHoldsForItsNextElement) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim a({"--level", "128"});
  LinkFixture fx(128, {"127.0.0.1"}, a.port());
  fx.Start();
  ASSERT_TRUE(Eventually([&] { return fx.session().IsOpen(); }));
  TcpLink link(TurnsByHand(fx));
  TcpLink::SenderState state = link.NewSenderState();
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("first"), true));
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("second"), true));
  // The level changes once the turn has read the settings for the first element (the turn's
  // own read, then the first element's), before it reads them for the second.
  const std::thread::id turn_thread = std::this_thread::get_id();
  int reads = 0;
  fx.OnSettings([&] {
    if (std::this_thread::get_id() != turn_thread || ++reads != 2) return;
    fx.Change([](LinkSettings& s) { s.cypher_level = 0; });
  });
  link.SenderTurn(state);
  fx.OnSettings(nullptr);
  EXPECT_EQ(link.Queue().Size(), 0);  // both taken in the one turn
  EXPECT_EQ(state.level, 0);
  // The link to the collector of level 128 is closed after the first element, the second dropped.
  ASSERT_TRUE(a.WaitText("\"drop\"", 5000)) << a.Transcript();
  EXPECT_EQ(a.CountText("\"first\""), 1u) << a.Transcript();
  EXPECT_EQ(a.CountText("\"second\""), 0u) << a.Transcript();
  link.Stop();
}

// A changed cypher_level makes the sender close the link and drop the element it holds; the
// keeper reopens with a key request of the new level (code 253, key field 0 at level 0) and the
// next element goes out under it. Collector A speaks level 128, B level 0, in rotation.
TEST(SendQueueConcurrentTest, CypherLevelChangeReopensAtTheNewLevel) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  CollectorSim a({"--level", "128", "--host", "127.0.0.2"});
  ASSERT_GT(a.port(), 0);
  CollectorSim b({"--level", "0", "--host", "127.0.0.3", "--port", std::to_string(a.port())});
  ASSERT_GT(b.port(), 0);
  LinkFixture fx(128, {"127.0.0.2", "127.0.0.3"}, a.port());
  fx.Change([](LinkSettings& s) { s.queue_tcp_sender_thread_count = 1; });
  fx.Start();
  TcpLink link(fx.FastLinkOptions());
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("before"), true));
  ASSERT_TRUE(a.WaitText("\"before\"", 5000));

  fx.Change([](LinkSettings& s) { s.cypher_level = 0; });
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("dropped"), true));
  ASSERT_TRUE(link.Send(SecurityFlag::kCipher, Param("after"), true));
  std::string line;
  // The reopen may try A first, which refuses level 0; a later try reaches B.
  ASSERT_TRUE(b.WaitText("\"after\"", 15000, &line)) << "A:\n"
                                                     << a.Transcript() << "B:\n"
                                                     << b.Transcript();
  EXPECT_NE(line.find("\"code\":2"), std::string::npos) << line;
  ASSERT_TRUE(b.WaitText("\"transferKey\"", 1000, &line));
  EXPECT_NE(line.find("\"code\":253"), std::string::npos) << line;
  EXPECT_EQ(a.CountText("\"dropped\"") + b.CountText("\"dropped\""), 0u);
  link.Stop();
}

}  // namespace
}  // namespace tarvek::agent::net
