#include "agent/data/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/event_pack.h"
#include "common/lang/pack/param_pack.h"
#include "common/lang/pack/profile_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/text_pack.h"
#include "tests/agent/data/data_fixture.h"

namespace tarvek::agent::data {
namespace {

using testing::Queued;
using testing::TargetScope;

struct Route {
  QueueLevel level;
  int flag;
};

// One entry point with the pack it is given, its flush mark, and its route at encrypt_level
// 1, 2, 3 and 0 (the last two both "any other value").
struct EntryCase {
  const char* name;
  std::function<pack::PackPtr()> make;
  std::function<void(pack::PackPtr)> call;
  bool flush;
  Route at[4];
};

std::unique_ptr<pack::ParamPack> Param(const std::string& name) {
  return net::testing::Param(name);
}

const std::vector<EntryCase>& EntryCases() {
  constexpr QueueLevel H = QueueLevel::kHigh, L = QueueLevel::kLow;
  static const std::vector<EntryCase> cases = {
      {"Send counter",
       [] { return pack::NewCounterPack1(); },
       [](pack::PackPtr p) { Send(std::move(p)); },
       true,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"Send profile",
       [] { return pack::NewProfilePack(); },
       [](pack::PackPtr p) { Send(std::move(p)); },
       false,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"SendFlush",
       [] { return Param("SendFlush"); },
       [](pack::PackPtr p) { SendFlush(std::move(p), true); },
       true,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"SendProfile",
       [] { return pack::NewCounterPack1(); },
       [](pack::PackPtr p) { SendProfile(std::move(p)); },
       false,
       {{L, 0}, {L, 1}, {L, 2}, {L, 2}}},
      {"SendTagCount",
       [] { return pack::NewTagCountPack(); },
       [](pack::PackPtr p) { SendTagCount(std::move(p), false); },
       false,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"Sent",
       [] { return pack::NewTextPack(); },
       [](pack::PackPtr p) { Sent(std::move(p)); },
       true,
       {{H, 1}, {H, 2}, {H, 2}, {H, 2}}},
      {"SendEvent",
       [] { return pack::NewEventPack(); },
       [](pack::PackPtr p) { SendEvent(std::move(p)); },
       true,
       {{H, 1}, {H, 2}, {H, 2}, {H, 2}}},
      {"SendHide tag count",
       [] { return pack::NewTagCountPack(); },
       [](pack::PackPtr p) { SendHide(std::move(p)); },
       true,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendHide param",
       [] { return Param("SendHide"); },
       [](pack::PackPtr p) { SendHide(std::move(p)); },
       false,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendHideFlush",
       [] { return Param("SendHideFlush"); },
       [](pack::PackPtr p) { SendHideFlush(std::move(p), true); },
       true,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendSecureFlush",
       [] { return Param("SendSecureFlush"); },
       [](pack::PackPtr p) { SendSecureFlush(std::move(p), true); },
       true,
       {{H, 1}, {L, 2}, {L, 2}, {L, 2}}},
  };
  return cases;
}

constexpr int32_t kLevels[4] = {1, 2, 3, 0};

// The one pack queued since the last take, as a T; null (after a failure) otherwise.
template <typename T>
std::shared_ptr<T> TakeOne(TargetScope& target) {
  const std::vector<Queued> q = target.Take();
  EXPECT_EQ(q.size(), 1u);
  auto p = q.size() == 1 ? std::dynamic_pointer_cast<T>(q[0].pack) : nullptr;
  EXPECT_NE(p, nullptr);
  return p;
}

TEST(DataSendTest, LevelFlagAndFlushByEntryPointAndEncryptLevel) {
  TargetScope target;
  for (int li = 0; li < 4; ++li) {
    target.Configure([&](config::Config& c) { c.EncryptLevel = kLevels[li]; });
    for (const EntryCase& e : EntryCases()) {
      SCOPED_TRACE(std::string(e.name) + " at encrypt_level " + std::to_string(kLevels[li]));
      pack::PackPtr p = e.make();
      const pack::Pack* const made = p.get();
      e.call(std::move(p));
      std::vector<Queued> q = target.Take();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].pack.get(), made);
      EXPECT_EQ(q[0].level, e.at[li].level);
      EXPECT_EQ(static_cast<int>(q[0].flag), e.at[li].flag);
      EXPECT_EQ(q[0].flush, e.flush);
      auto* base = dynamic_cast<pack::PackBase*>(q[0].pack.get());
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(base->header.Pcode, 1234);
      EXPECT_EQ(base->header.Oid, 77);
      EXPECT_EQ(base->header.Okind, 11);
      EXPECT_EQ(base->header.Onode, 22);
    }
  }
  // An absent pack is ignored by every entry point.
  for (const EntryCase& e : EntryCases()) e.call(nullptr);
  EXPECT_TRUE(target.Take().empty());
}

TEST(DataSendTest, FlushByPackType) {
  for (uint16_t code : {0x201, 0x700, 0x910, 0x1200, 0x1400, 0x1601}) {
    EXPECT_TRUE(IsFlushByPack(code)) << code;
  }
  for (uint16_t code : {0x0, 0x100, 0x300, 0x911, 0x1601 + 1, 0x170b, 0xffff}) {
    EXPECT_FALSE(IsFlushByPack(code)) << code;
  }
}

TEST(DataSendTest, TimeIsSetOnlyForTextsAndEvents) {
  TargetScope target;
  target.clock().Set(5'000'000);
  const int64_t now = target.clock().Now();

  auto text = pack::NewTextPack();
  text->SetTime(1);
  Sent(std::move(text));
  EXPECT_EQ(TakeOne<pack::TextPack>(target)->GetTime(), now);

  auto kept = pack::NewEventPack();
  kept->SetTime(1);
  kept->Uuid = "my-uuid";
  SendEvent(std::move(kept));
  const auto kept_sent = TakeOne<pack::EventPack>(target);
  EXPECT_EQ(kept_sent->GetTime(), now);
  EXPECT_EQ(kept_sent->Uuid, "my-uuid");

  SendEvent(pack::NewEventPack());
  EXPECT_EQ(TakeOne<pack::EventPack>(target)->Uuid.size(), 36u);

  for (const auto& send : std::vector<std::function<void(pack::PackPtr)>>{
           [](pack::PackPtr p) { Send(std::move(p)); },
           [](pack::PackPtr p) { SendHide(std::move(p)); },
           [](pack::PackPtr p) { SendSecureFlush(std::move(p), false); }}) {
    auto other = Param("x");
    other->SetTime(1);
    send(std::move(other));
    EXPECT_EQ(TakeOne<pack::ParamPack>(target)->GetTime(), 1);
  }
}

TEST(DataSendTest, TagCountGetsCurrentNamesAndIdentityIsReadAtEveryCall) {
  TargetScope target;
  auto tc = pack::NewTagCountPack();
  tc->PutTag("oname", "stale");
  tc->PutTag("other", "kept");
  SendTagCount(std::move(tc), true);
  const auto sent = TakeOne<pack::TagCountPack>(target);
  EXPECT_EQ(sent->GetTag("oname"), "agent-1");
  EXPECT_EQ(sent->GetTag("okindName"), "kind-a");
  EXPECT_EQ(sent->GetTag("onodeName"), "node-a");
  EXPECT_EQ(sent->GetTag("other"), "kept");

  target.SetOid(88);  // as after a key exchange that changed the object id
  Send(Param("x"));
  EXPECT_EQ(TakeOne<pack::ParamPack>(target)->header.Oid, 88);
}

// A test that installs no target reaches nothing process-wide: the program's stand-in target
// reports each use as a failure.
TEST(DataSendTest, WithoutATargetTheSendFamilyFailsTheTest) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    SendHide(Param("x"));
    QueuePack(QueueLevel::kLow, net::SecurityFlag::kPlain, Param("y"), false);
  }
  ASSERT_EQ(failures.size(), 4);  // configuration, identity, queue; the queue again
  for (int i = 0; i < failures.size(); ++i) {
    EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());
    EXPECT_THAT(failures.GetTestPartResult(i).message(),
                ::testing::HasSubstr("no send target installed"));
  }
}

// A target sets every member or none (none: the process-wide target).
TEST(DataSendDeathTest, APartialTargetIsABug) {
  SendTarget partial;
  partial.queue = [](QueueLevel, net::SecurityFlag, pack::PackPtr, bool) {};
  partial.config = [] { return testing::ConfigWith([](config::Config&) {}); };
  EXPECT_DEATH(SetSendTarget(std::move(partial)), "send target with 2 of its 5 members set");
}

// Through the collector: one pack per entry point at each encrypt_level, queued together, arrives
// with the frame code of its flag, the high level before the low one.
TEST(DataSendConcurrentTest, FlagsAndLevelsArriveAtTheCollector) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());  // a link that never connects fails instead of hanging
  TargetScope target([&link](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p,
                             bool flush) { link.Queue(level, flag, std::move(p), flush); });
  for (int li = 0; li < 3; ++li) {
    SCOPED_TRACE(kLevels[li]);
    target.Configure([&](config::Config& c) { c.EncryptLevel = kLevels[li]; });
    std::vector<std::string> high, low;
    for (const EntryCase& e : EntryCases()) {
      e.call(Param(e.name));
      (e.at[li].level == QueueLevel::kHigh ? high : low).push_back(e.name);
    }
    const size_t from = link.sim().Count();
    link.SendAll();
    ASSERT_TRUE(link.sim().WaitText("end-of-batch", 5000, nullptr, from));

    std::vector<std::string> order;
    const std::vector<std::string> lines = link.sim().Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const auto j = nlohmann::json::parse(lines[i]);
      if (!j.contains("pack")) continue;
      const std::string k = j["pack"]["table"]["k"]["text"];
      if (k == "end-of-batch") break;
      order.push_back(k);
      const EntryCase* e = nullptr;
      for (const EntryCase& c : EntryCases()) {
        if (k == c.name) e = &c;
      }
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(j["frame"]["code"], e->at[li].flag) << k;
      EXPECT_EQ(j["pack"]["Pcode"], 1234) << k;
      EXPECT_EQ(j["pack"]["Oid"], 77) << k;
      EXPECT_EQ(j["pack"]["Okind"], 11) << k;
      EXPECT_EQ(j["pack"]["Onode"], 22) << k;
    }
    std::vector<std::string> expected = high;
    expected.insert(expected.end(), low.begin(), low.end());
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace tarvek::agent::data
