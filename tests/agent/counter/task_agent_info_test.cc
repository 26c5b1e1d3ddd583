/*
 * Drives TaskAgentInfo on a test clock and checks what leaves it: boot information packs, identity
 * texts, and the container key written into the counter pack. The task is given callbacks that
 * read the fixture's own fields, so a test can swap the stored pack, the container or the identity
 * between windows. Each window sets the clock, runs Process on a pack and records the key, while
 * the texts land in a list with the time of their window. The tests then compare these records
 * with times counted from 10:00:00.
 */
#include "agent/counter/task_agent_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/lang/pack/counter_pack1.h"
#include "common/lang/value/text_values.h"
#include "tests/agent/counter/counter_task_fixture.h"

namespace tarvek::agent::counter {
namespace {

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
// 2026-12-15 10:00:00 UTC.
constexpr int64_t kTen = 1797332310000 - 58 * kMinute - 30 * kSecond;

// One text handed over by the task, with the clock time at which it came. The hash stays 0 for
// texts that arrive through send_text, which passes none.
struct Text {
  int64_t at;
  contract::TextKind kind;
  int32_t hash;
  std::string text;
};

// Starts the clock at 10:58:30, off the whole hour, so that creation plus five minutes (11:03:30)
// cannot be mistaken for an hourly turn. The callbacks given to the task hold this object's
// address, so it must outlive the task; the tests declare it first.
struct AgentInfo : testing::CounterTaskFixture {
  AgentInfo()
      : CounterTaskFixture(
            [](config::Config& c) {
              c.OKIND = 5;
              c.OKIND_NAME = "shop";
              c.ONODE = 6;
              c.ONODE_NAME = "node-a";
              c.MtraceSpec = "v2";
              c.MtraceSpecHash = 77;
            },
            kTen + 58 * kMinute + 30 * kSecond) {
    boot->Id = 2;
    // A value far from every window time, so a time stamp written into the stored pack instead of
    // a copy would show.
    boot->header.Time = 123;
    boot->PutString("tarvek.agent_version", "1.2.3");
    identity->OID = 42;
    identity->ONAME = "web-1";
  }

  std::unique_ptr<TaskAgentInfo> Make() {
    TaskAgentInfo::Options o;
    o.seams = Seams();
    // Read at call time, not when the task is made: a test can fill or clear `stored` later and
    // the next call sees it.
    o.boot_info = [this] { return stored; };
    o.container = [this] {
      if (container_fails) throw std::runtime_error("no cgroup");
      return container;
    };
    o.identity = [this] { return identity; };
    o.send_text = [this](contract::TextKind kind, std::string text) {
      texts.push_back({clock.SystemNow(), kind, 0, std::move(text)});
    };
    o.add_hash_text = [this](contract::TextKind kind, int32_t hash, std::string text) {
      texts.push_back({clock.SystemNow(), kind, hash, std::move(text)});
    };
    return std::make_unique<TaskAgentInfo>(std::move(o));
  }

  // Runs the windows on multiples of 5 s from `from` to `to`, both included.
  void Windows(TaskAgentInfo& task, int64_t from, int64_t to) {
    // The steps count from `from`, so `from` itself has to lie on a 5 s multiple. With `from`
    // equal to `to` exactly one window runs.
    for (int64_t t = from; t <= to; t += 5 * kSecond) {
      // The clock moves before Process, because the text callbacks stamp each text with the time
      // they find there.
      clock.Set(t);
      // A fresh pack per window, so a recorded key was set in that window and is not left over
      // from an earlier one.
      auto pack = pack::NewCounterPack1();
      task.Process(*pack);
      keys.push_back(pack->ContainerKey);
    }
  }

  std::vector<int64_t> TextTimes(contract::TextKind kind) const {
    std::vector<int64_t> out;
    for (const Text& t : texts) {
      if (t.kind == kind) out.push_back(t.at);
    }
    return out;
  }

  std::shared_ptr<pack::ParamPack> boot = pack::NewParamPack();
  // Declared after `boot`, whose pointer it copies. Both name the same object, so what the
  // constructor puts into `boot` is what the task reads; null means nothing is stored.
  std::shared_ptr<const pack::ParamPack> stored = boot;
  kube::ContainerInfo container;
  bool container_fails = false;
  std::shared_ptr<secure::MasterState> identity = std::make_shared<secure::MasterState>();
  std::vector<Text> texts;
  std::vector<int32_t> keys;
};

TEST(TaskAgentInfoTest, BootInformationFiveMinutesAfterCreationThenEveryWholeHour) {
  AgentInfo a;
  auto task = a.Make();  // 10:58:30
  a.Windows(*task, kTen + 58 * kMinute + 35 * kSecond, kTen + 3 * kHour + 10 * kSecond);

  std::vector<int64_t> times;
  for (const auto& p : a.Sent()) {
    auto info = std::dynamic_pointer_cast<pack::ParamPack>(p);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info, a.boot) << "a copy leaves, never the stored pack";
    EXPECT_EQ(info->Id, 2);
    EXPECT_EQ(info->GetString("tarvek.agent_version"), "1.2.3");
    times.push_back(info->header.Time);
  }
  // 11:00:00 is missing because the first sending waits until 10:58:30 plus five minutes. The
  // second comes at 12:00:00, only 56.5 minutes after 11:03:30, so the clock's whole hour decides
  // and not the time elapsed.
  EXPECT_EQ(times, (std::vector<int64_t>{kTen + kHour + 3 * kMinute + 30 * kSecond,
                                         kTen + 2 * kHour, kTen + 3 * kHour}));
  EXPECT_EQ(a.boot->header.Time, 123) << "the stored pack is not changed";
  EXPECT_EQ(a.boot->Id, 2);

  int logged = 0;
  for (const std::string& line : a.Lines()) {
    if (line.starts_with("info KX321-03 CounterStaticAgentBootInfoParamPack")) ++logged;
  }
  EXPECT_EQ(logged, 3);
}

TEST(TaskAgentInfoTest, MissingBootInformationWaitsForTheNextHour) {
  AgentInfo a;
  a.stored = nullptr;
  auto task = a.Make();
  a.Windows(*task, kTen + 59 * kMinute + 55 * kSecond, kTen + kHour + 4 * kMinute);
  EXPECT_TRUE(a.Sent().empty()) << "nothing stored at 11:03:30";
  // The turn at 11:03:30 is used up although it sent nothing. From 11:04:05 the pack is there, yet
  // the windows up to 11:59:55 send none.
  a.stored = a.boot;
  a.Windows(*task, kTen + kHour + 4 * kMinute + 5 * kSecond, kTen + 2 * kHour);
  ASSERT_EQ(a.Sent().size(), 1u);
  EXPECT_EQ(a.Sent()[0]->GetTime(), kTen + 2 * kHour);
}

TEST(TaskAgentInfoTest, IdentityTextsAtTheFirstWindowThenAtMostEveryFiveMinutes) {
  AgentInfo a;
  auto task = a.Make();
  const int64_t first = kTen + 58 * kMinute + 35 * kSecond;
  a.Windows(*task, first, first + 11 * kMinute);

  // The first round comes 5 s after creation, without the five-minute wait of the boot
  // information. The window at eleven minutes falls inside the third round's wait and adds
  // nothing.
  const std::vector<int64_t> want = {first, first + 5 * kMinute, first + 10 * kMinute};
  using K = contract::TextKind;
  for (const K kind : {K::kOname, K::kOkindName, K::kOnodeName, K::kMtraceSpec}) {
    SCOPED_TRACE(int{contract::WireByte(kind)});
    EXPECT_EQ(a.TextTimes(kind), want);
  }
  ASSERT_GE(a.texts.size(), 4u);
  // The first four texts form one round. Tuples of plain values let a single comparison check
  // order, kind, hash and text together; each hash is the number configured beside the name, such
  // as 42 from OID for "web-1".
  const std::vector<std::tuple<uint8_t, int32_t, std::string>> texts = {
      {contract::WireByte(a.texts[0].kind), a.texts[0].hash, a.texts[0].text},
      {contract::WireByte(a.texts[1].kind), a.texts[1].hash, a.texts[1].text},
      {contract::WireByte(a.texts[2].kind), a.texts[2].hash, a.texts[2].text},
      {contract::WireByte(a.texts[3].kind), a.texts[3].hash, a.texts[3].text}};
  EXPECT_EQ(texts, (std::vector<std::tuple<uint8_t, int32_t, std::string>>{
                       {13, 42, "web-1"}, {57, 5, "shop"}, {63, 6, "node-a"}, {53, 77, "v2"}}));
  EXPECT_TRUE(a.TextTimes(K::kDockerId).empty()) << "no container";
  for (const int32_t key : a.keys) EXPECT_EQ(key, 0);
}

TEST(TaskAgentInfoTest, AbsentIdentityValuesRegisterNoText) {
  AgentInfo a;
  a.identity->ONAME = "";
  // Each pair lacks one half: OKIND has a name but the number 0, ONODE has the number 6 but no
  // name. An empty ONAME or MtraceSpec is skipped too, although OID 42 and the hash 77 are still
  // set.
  a.conf.Set([](config::Config& c) {
    c.OKIND = 0;
    c.OKIND_NAME = "shop";
    c.ONODE = 6;
    c.ONODE_NAME = "";
    c.MtraceSpec = "";
  });
  auto task = a.Make();
  a.Windows(*task, kTen + 58 * kMinute + 35 * kSecond, kTen + 58 * kMinute + 35 * kSecond);
  EXPECT_TRUE(a.texts.empty());
}

TEST(TaskAgentInfoTest, InAContainerEveryPackCarriesTheKeyAndTheIdIsOffered) {
  AgentInfo a;
  a.container = kube::ContainerInfo{"0123456789ab", 991};
  auto task = a.Make();
  const int64_t first = kTen + 58 * kMinute + 35 * kSecond;
  a.Windows(*task, first, first + 10 * kSecond);
  EXPECT_EQ(a.keys, (std::vector<int32_t>{991, 991, 991}));
  // Unlike the names, the container id is handed over in all three windows, 5 s apart, with no
  // five-minute wait.
  EXPECT_EQ(a.TextTimes(contract::TextKind::kDockerId),
            (std::vector<int64_t>{first, first + 5 * kSecond, first + 10 * kSecond}));
  for (const Text& t : a.texts) {
    if (t.kind == contract::TextKind::kDockerId) {
      EXPECT_EQ(t.text, "0123456789ab");
    }
  }
}

TEST(TaskAgentInfoTest, GateOffDoesNothing) {
  AgentInfo a;
  a.conf.Set([](config::Config& c) {
    c.CounterEnabledAgentInfo_ = false;
    c.CounterLogEnabled = true;
  });
  a.container = kube::ContainerInfo{"0123456789ab", 991};
  auto task = a.Make();
  // At 11:04:00 the boot information has been due since 11:03:30 and the container is known, so
  // the empty results come from the closed gate and not from a turn that had nothing to do.
  a.Windows(*task, kTen + kHour + 4 * kMinute, kTen + kHour + 4 * kMinute);
  EXPECT_TRUE(a.Sent().empty());
  EXPECT_TRUE(a.texts.empty());
  EXPECT_EQ(a.keys, (std::vector<int32_t>{0}));
  EXPECT_EQ(a.Lines(), (std::vector<std::string>{"print KX321-01 Disable counter, agent info"}));
}

TEST(TaskAgentInfoTest, AFaultLosesTheRestOfTheTurnOnly) {
  AgentInfo a;
  a.conf.Set([](config::Config& c) { c.CounterLogEnabled = true; });
  a.container_fails = true;
  auto task = a.Make();
  a.Windows(*task, kTen + kHour + 4 * kMinute, kTen + kHour + 4 * kMinute);
  EXPECT_EQ(a.Sent().size(), 1u) << "the boot information left before the fault";
  // The container lookup threw before any name was registered, so the names are lost with the rest
  // of this turn.
  EXPECT_TRUE(a.texts.empty());
  const std::vector<std::string> lines = a.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "print KX321-02 Start counter, agent info");
  EXPECT_TRUE(lines[1].starts_with("info KX321-03 "));
  EXPECT_EQ(lines[2], "print KX321 process Recoverno cgroup");

  a.container_fails = false;
  // Only 5 s later the names do go out: the failed turn did not start their five-minute wait.
  a.Windows(*task, kTen + kHour + 4 * kMinute + 5 * kSecond,
            kTen + kHour + 4 * kMinute + 5 * kSecond);
  EXPECT_EQ(a.TextTimes(contract::TextKind::kOname).size(), 1u)
      << "the next window registers the names";
}

}  // namespace
}  // namespace tarvek::agent::counter
