/*
 * Checks how a Sender turns each send call into a queue level, a security flag, a flush mark and a
 * stamped identity, and what it does when its target is replaced, dropping, refusing or partly
 * set. One table of entry points holds the expected routes. It drives a test against the fixture,
 * which keeps the queued packs until Take, and another that passes them through a link to the
 * collector simulator. Each Take empties what was kept, so a test has to take the result of one
 * send before it checks the next.
 */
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
using testing::SenderFixture;

// The expected queue level and the number of the security flag. The flag is an int so that it
// compares both with the cast enum and with the frame code in the simulator's JSON.
struct Route {
  QueueLevel level;
  int flag;
};

// One entry point with the pack it is given, its flush mark, and its route at encrypt_level
// 1, 2, 3 and 0 (the last two both "any other value").
struct EntryCase {
  // Must be unique in the table: the collector test sends it as the pack's text and finds the
  // entry again by it.
  const char* name;
  // Makes a new pack for each use, because the call takes ownership of the one it is given.
  std::function<pack::PackPtr()> make;
  std::function<void(Sender&, pack::PackPtr)> call;
  bool flush;
  Route at[4];
};

std::unique_ptr<pack::ParamPack> Param(const std::string& name) {
  return net::testing::Param(name);
}

// The table is built on the first call and then shared, so references and pointers to its entries
// stay valid for the whole run. For Send and SendHide the flush mark follows the pack type, which
// is why each appears with two types. The entry points that take a flush argument are expected to
// pass it on.
const std::vector<EntryCase>& EntryCases() {
  constexpr QueueLevel H = QueueLevel::kHigh, L = QueueLevel::kLow;
  static const std::vector<EntryCase> cases = {
      {"Send counter",
       [] { return pack::NewCounterPack1(); },
       [](Sender& s, pack::PackPtr p) { s.Send(std::move(p)); },
       true,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"Send profile",
       [] { return pack::NewProfilePack(); },
       [](Sender& s, pack::PackPtr p) { s.Send(std::move(p)); },
       false,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"SendFlush",
       [] { return Param("SendFlush"); },
       [](Sender& s, pack::PackPtr p) { s.SendFlush(std::move(p), true); },
       true,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"SendProfile",
       [] { return pack::NewCounterPack1(); },
       [](Sender& s, pack::PackPtr p) { s.SendProfile(std::move(p)); },
       false,
       {{L, 0}, {L, 1}, {L, 2}, {L, 2}}},
      {"SendTagCount",
       [] { return pack::NewTagCountPack(); },
       [](Sender& s, pack::PackPtr p) { s.SendTagCount(std::move(p), false); },
       false,
       {{H, 0}, {H, 1}, {H, 2}, {H, 2}}},
      {"Sent",
       [] { return pack::NewTextPack(); },
       [](Sender& s, pack::PackPtr p) { s.Sent(std::move(p)); },
       true,
       {{H, 1}, {H, 2}, {H, 2}, {H, 2}}},
      {"SendEvent",
       [] { return pack::NewEventPack(); },
       [](Sender& s, pack::PackPtr p) { s.SendEvent(std::move(p)); },
       true,
       {{H, 1}, {H, 2}, {H, 2}, {H, 2}}},
      {"SendHide tag count",
       [] { return pack::NewTagCountPack(); },
       [](Sender& s, pack::PackPtr p) { s.SendHide(std::move(p)); },
       true,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendHide param",
       [] { return Param("SendHide"); },
       [](Sender& s, pack::PackPtr p) { s.SendHide(std::move(p)); },
       false,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendHideFlush",
       [] { return Param("SendHideFlush"); },
       [](Sender& s, pack::PackPtr p) { s.SendHideFlush(std::move(p), true); },
       true,
       {{H, 1}, {H, 1}, {L, 2}, {L, 2}}},
      {"SendSecureFlush",
       [] { return Param("SendSecureFlush"); },
       [](Sender& s, pack::PackPtr p) { s.SendSecureFlush(std::move(p), true); },
       true,
       {{H, 1}, {L, 2}, {L, 2}, {L, 2}}},
  };
  return cases;
}

// Runs parallel to EntryCase::at: position i here is the encrypt_level whose route is at[i], so
// the two orders must change together.
constexpr int32_t kLevels[4] = {1, 2, 3, 0};

// The one pack queued since the last take, as a T; null (after a failure) otherwise.
template <typename T>
std::shared_ptr<T> TakeOne(SenderFixture& target) {
  // The checks are EXPECT because ASSERT returns without a value, which a function with a result
  // cannot do. The size is tested again before q[0] is read, since an empty vector has no such
  // element.
  const std::vector<Queued> q = target.Take();
  EXPECT_EQ(q.size(), 1u);
  auto p = q.size() == 1 ? std::dynamic_pointer_cast<T>(q[0].pack) : nullptr;
  EXPECT_NE(p, nullptr);
  return p;
}

// Goes through every entry at every level. For example, "SendHide param" at encrypt_level 3 has li
// = 2, so at[2] expects the low level with flag 2, and its flush mark is false.
TEST(DataSendTest, LevelFlagAndFlushByEntryPointAndEncryptLevel) {
  SenderFixture target;
  for (int li = 0; li < 4; ++li) {
    target.Configure([&](config::Config& c) { c.EncryptLevel = kLevels[li]; });
    for (const EntryCase& e : EntryCases()) {
      SCOPED_TRACE(std::string(e.name) + " at encrypt_level " + std::to_string(kLevels[li]));
      pack::PackPtr p = e.make();
      // Taken before the move, which leaves p empty. It is only compared, to show that the very
      // same pack object is queued and not a copy.
      const pack::Pack* const made = p.get();
      e.call(target.sender(), std::move(p));
      std::vector<Queued> q = target.Take();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].pack.get(), made);
      EXPECT_EQ(q[0].level, e.at[li].level);
      EXPECT_EQ(static_cast<int>(q[0].flag), e.at[li].flag);
      EXPECT_EQ(q[0].flush, e.flush);
      // The header is reached through PackBase. The four values below are the fixture's identity,
      // which the packs were made without, so the sender must have stamped them.
      auto* base = dynamic_cast<pack::PackBase*>(q[0].pack.get());
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(base->header.Pcode, 1234);
      EXPECT_EQ(base->header.Oid, 77);
      EXPECT_EQ(base->header.Okind, 11);
      EXPECT_EQ(base->header.Onode, 22);
    }
  }
  // An absent pack is ignored by every entry point.
  for (const EntryCase& e : EntryCases()) e.call(target.sender(), nullptr);
  // One take after the whole loop is enough, because a pack queued by any of the calls would still
  // be waiting here.
  EXPECT_TRUE(target.Take().empty());
}

// The codes match one by one and not as ranges: 0x910 flushes but 0x911 does not, and 0x1601 does
// but 0x1602 does not. 0x0 and 0xffff are the ends of the 16-bit range.
TEST(DataSendTest, FlushByPackType) {
  for (uint16_t code : {0x201, 0x700, 0x910, 0x1200, 0x1400, 0x1601}) {
    EXPECT_TRUE(IsFlushByPack(code)) << code;
  }
  for (uint16_t code : {0x0, 0x100, 0x300, 0x911, 0x1601 + 1, 0x170b, 0xffff}) {
    EXPECT_FALSE(IsFlushByPack(code)) << code;
  }
}

TEST(DataSendTest, TimeIsSetOnlyForTextsAndEvents) {
  SenderFixture target;
  // Set far from the time 1 that the packs below carry, so a replaced time cannot be mistaken for
  // a kept one.
  target.clock().Set(5'000'000);
  const int64_t now = target.clock().Now();

  auto text = pack::NewTextPack();
  text->SetTime(1);
  target.sender().Sent(std::move(text));
  EXPECT_EQ(TakeOne<pack::TextPack>(target)->GetTime(), now);

  auto kept = pack::NewEventPack();
  kept->SetTime(1);
  kept->Uuid = "my-uuid";
  target.sender().SendEvent(std::move(kept));
  const auto kept_sent = TakeOne<pack::EventPack>(target);
  EXPECT_EQ(kept_sent->GetTime(), now);
  EXPECT_EQ(kept_sent->Uuid, "my-uuid");

  // An event without a Uuid gets one: 36 characters is the usual text form, 32 hex digits and 4
  // hyphens. The event before it shows that a Uuid already set is kept.
  target.sender().SendEvent(pack::NewEventPack());
  EXPECT_EQ(TakeOne<pack::EventPack>(target)->Uuid.size(), 36u);

  // These entry points must leave the time of 1 as it is.
  for (const auto& send : std::vector<std::function<void(Sender&, pack::PackPtr)>>{
           [](Sender&s, pack::PackPtr p) { s.Send(std::move(p)); },
           [](Sender&s, pack::PackPtr p) { s.SendHide(std::move(p)); },
           [](Sender&s, pack::PackPtr p) { s.SendSecureFlush(std::move(p), false); }}) {
    auto other = Param("x");
    other->SetTime(1);
    send(target.sender(), std::move(other));
    EXPECT_EQ(TakeOne<pack::ParamPack>(target)->GetTime(), 1);
  }
}

// The sender overwrites a name tag that is already there, so "stale" becomes "agent-1", adds the
// missing ones and leaves unrelated tags alone.
TEST(DataSendTest, TagCountGetsCurrentNamesAndIdentityIsReadAtEveryCall) {
  SenderFixture target;
  auto tc = pack::NewTagCountPack();
  tc->PutTag("oname", "stale");
  tc->PutTag("other", "kept");
  target.sender().SendTagCount(std::move(tc), true);
  const auto sent = TakeOne<pack::TagCountPack>(target);
  EXPECT_EQ(sent->GetTag("oname"), "agent-1");
  EXPECT_EQ(sent->GetTag("okindName"), "kind-a");
  EXPECT_EQ(sent->GetTag("onodeName"), "node-a");
  EXPECT_EQ(sent->GetTag("other"), "kept");

  target.SetOid(88);  // as after a key exchange that changed the object id
  // The same sender is used without being told of the change, so an object id remembered from an
  // earlier call would still give 77.
  target.sender().Send(Param("x"));
  EXPECT_EQ(TakeOne<pack::ParamPack>(target)->header.Oid, 88);
}

// SetTarget sends later calls to the new target and hands back the one it replaced; SendTarget{}
// puts the dropping target in place.
TEST(DataSendTest, SetTargetRedirectsLaterCallsAndHandsBackTheReplacedOne) {
  SenderFixture target;
  Sender& sender = target.sender();
  std::vector<std::string> elsewhere;
  // Starts from a complete target and replaces two members, because a target with only some
  // members set is refused.
  SendTarget other = DroppingSendTarget();
  other.queue = [&elsewhere](QueueLevel, net::SecurityFlag, pack::PackPtr p, bool) {
    // The cast is unchecked and relies on this test sending only ParamPacks while this target is
    // in place.
    elsewhere.push_back(static_cast<const pack::ParamPack&>(*p).GetString("k"));
    return true;
  };
  other.last_connected = [] { return int64_t{5}; };

  // The replaced target is kept, since it is the only way back to the fixture's queue and identity
  // further down.
  SendTarget replaced = sender.SetTarget(std::move(other));
  sender.Send(Param("to other"));
  EXPECT_EQ(elsewhere, std::vector<std::string>{"to other"});
  EXPECT_TRUE(target.Take().empty());
  EXPECT_EQ(sender.LastConnectedTime(), 5);

  sender.SetTarget(std::move(replaced));
  sender.Send(Param("back"));
  // Oid 77 shows that the identity came back together with the queue.
  EXPECT_EQ(TakeOne<pack::ParamPack>(target)->header.Oid, 77);
  EXPECT_EQ(sender.LastConnectedTime(), 0);

  EXPECT_EQ(sender.Dropped(), 0);
  sender.SetTarget(SendTarget{});
  sender.Send(Param("dropped"));
  EXPECT_TRUE(target.Take().empty());
  // Still the one pack from the first redirect, so the dropped pack did not reach the earlier
  // target either.
  EXPECT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(sender.Dropped(),
            1);  // what a target drops is counted (the counter pack's PackDropped)
  // The dropping target has an identity of zeros, and stamping replaces even an object id that was
  // already set: 9 becomes 0.
  auto stamped = Param("stamped");
  stamped->SetOID(9);
  sender.StampIdentity(*stamped);
  EXPECT_EQ(stamped->header.Oid, 0);
}

// The sender handed to code that must not send reports each use of its target as a failure.
TEST(DataSendTest, ARefusingSenderFailsTheTest) {
  Sender refusing(testing::RefusingTarget());
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    // SendHide asks the target for the configuration and the identity and then queues, which makes
    // three failures. QueuePack goes straight to the queue and adds one. The inner block ends
    // before the assertions, because the interceptor would otherwise swallow their failures too.
    refusing.SendHide(Param("x"));
    refusing.QueuePack(QueueLevel::kLow, net::SecurityFlag::kPlain, Param("y"), false);
  }
  ASSERT_EQ(failures.size(), 4);  // configuration, identity, queue; the queue again
  for (int i = 0; i < failures.size(); ++i) {
    // The failures must be nonfatal, so that the sending code runs on and each later use of the
    // target is reported as well.
    EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());
    EXPECT_THAT(failures.GetTestPartResult(i).message(),
                ::testing::HasSubstr("through a sender that must not send"));
  }
}

// A target sets every member or none (none: the dropping target), at construction and when
// replaced.
TEST(DataSendDeathTest, APartialTargetIsABug) {
  // Sets queue and config only, which gives the "2 of its 5" in the expected messages.
  const auto partial = [] {
    SendTarget t;
    t.queue = [](QueueLevel, net::SecurityFlag, pack::PackPtr, bool) { return true; };
    t.config = [] { return testing::ConfigWith([](config::Config&) {}); };
    return t;
  };
  EXPECT_DEATH(Sender sender(partial()), "send target with 2 of its 5 members set");
  Sender sender(SendTarget{});
  // The death statement runs in a child process, so the sender of this process keeps its target.
  EXPECT_DEATH(sender.SetTarget(partial()), "send target with 2 of its 5 members set");
}

// Through the collector: one pack per entry point at each encrypt_level, queued together, arrives
// with the frame code of its flag, the high level before the low one.
TEST(DataSendConcurrentTest, FlagsAndLevelsArriveAtTheCollector) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  // Declared before the fixture whose callback refers to it, so it is destroyed after the fixture.
  testing::SimLink link;
  ASSERT_TRUE(link.WaitConnected());  // a link that never connects fails instead of hanging
  SenderFixture target([&link](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p,
                               bool flush) { link.Queue(level, flag, std::move(p), flush); });
  // Level 0 is left out: in every table entry its route equals that of level 3.
  for (int li = 0; li < 3; ++li) {
    SCOPED_TRACE(kLevels[li]);
    target.Configure([&](config::Config& c) { c.EncryptLevel = kLevels[li]; });
    std::vector<std::string> high, low;
    for (const EntryCase& e : EntryCases()) {
      // Every entry point gets a ParamPack here, whatever type its table entry makes, so that the
      // name can travel as text. The flush mark depends on the type and is not checked in this
      // test.
      e.call(target.sender(), Param(e.name));
      (e.at[li].level == QueueLevel::kHigh ? high : low).push_back(e.name);
    }
    // Taken before anything is sent, so that the wait and the loop below skip the lines of earlier
    // levels, which contain an "end-of-batch" of their own.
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
      // Looks the entry up by the name that arrived. An unknown name leaves this null and stops
      // the test with that name.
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
    // Within a level the packs keep their call order. At encrypt_level 1 only SendProfile is low,
    // so although it is called fourth it is expected last of the eleven. Comparing whole lists
    // also catches a lost or repeated pack.
    std::vector<std::string> expected = high;
    expected.insert(expected.end(), low.begin(), low.end());
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace tarvek::agent::data
